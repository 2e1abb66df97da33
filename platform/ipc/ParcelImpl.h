// What a Parcel holds, behind its one pointer: the bytes, the object and type tables, the read
// position and the sticky error. The operations are Parcel's own, described in Parcel.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/Parcel.h"

namespace kelvo {

// The descriptors a parcel owns, in the order of their records; -1 for one handed over. A copy
// owns duplicates of them, so two parcels never share one number.
struct KELVO_HIDDEN ParcelDescriptors {
    ParcelDescriptors() = default;
    ParcelDescriptors(const ParcelDescriptors& other);
    ParcelDescriptors& operator=(const ParcelDescriptors& other);
    ParcelDescriptors(ParcelDescriptors&&) noexcept = default;
    ParcelDescriptors& operator=(ParcelDescriptors&&) noexcept = default;
    ~ParcelDescriptors() = default;
    std::vector<UniqueFd> fds;
};

struct KELVO_HIDDEN Parcel::Impl {
    StatusCode writeInt32(int32_t value);
    StatusCode writeString16(const String16& text);
    StatusCode writeInterfaceToken(const String16& descriptor);
    StatusCode writeStrongBinder(const sp<IBinder>& object);
    StatusCode writeObjectAddress(const ObjectAddress& address);
    StatusCode writeInt64(int64_t value);
    StatusCode writeBool(bool value);
    StatusCode writeDouble(double value);
    StatusCode writeByteArray(const uint8_t* bytes, size_t size);
    StatusCode writeUtf8String(std::string_view text);
    StatusCode writeFileDescriptor(int fd);
    StatusCode writeRegion(SharedRegion& region);
    StatusCode appendFrom(const Impl& other);

    StatusCode readInt32(int32_t* value) const;
    StatusCode readString16(String16* text, bool* absent = nullptr) const;
    String16 readString16() const;
    StatusCode readInterfaceToken(String16* descriptor) const;
    bool checkInterfaceToken(const String16& descriptor) const;
    StatusCode readStrongBinder(sp<IBinder>* object) const;
    StatusCode readObjectAddress(ObjectAddress* address, bool* isNull) const;
    StatusCode readInt64(int64_t* value) const;
    StatusCode readBool(bool* value) const;
    StatusCode readDouble(double* value) const;
    StatusCode readByteArray(std::vector<uint8_t>* bytes) const;
    StatusCode readUtf8String(std::string* text) const;
    StatusCode readFileDescriptor(UniqueFd* fd) const;
    StatusCode readRegion(SharedRegion* region) const;
    size_t dataAvail() const { return position_ < bytes_.size() ? bytes_.size() - position_ : 0; }

    StatusCode setData(const uint8_t* bytes, size_t size, const uint32_t* offsets, size_t count,
                       const uint8_t* types, size_t typeCount);
    StatusCode adoptData(std::vector<uint8_t>&& bytes, const uint32_t* offsets, size_t count,
                         std::vector<uint8_t>&& types,
                         std::vector<UniqueFd>&& descriptors = std::vector<UniqueFd>());
    // After the bytes' checks: every descriptor record has its descriptor, and every region its
    // seals and size.
    StatusCode checkDescriptors(std::vector<UniqueFd>&& descriptors);
    void clear();
    void print(TextOutput& out) const;

    bool reserve(size_t more);
    void putWord(uint32_t value);
    void putString16(const String16& text);
    void putPadded(const uint8_t* bytes, size_t size, size_t room);
    void record(uint8_t type);
    size_t objectRecordSize(size_t offset) const;  // 0 when no well-formed record is there
    uint32_t objectKind(size_t offset) const;      // of a well-formed record
    // A record of a descriptor (kind), checked and written; the index is the next one.
    StatusCode putDescriptor(uint32_t kind, UniqueFd fd, uint64_t size);
    // The descriptor at the read position, for a read of a record of kind: its index.
    StatusCode descriptorAt(uint8_t type, uint32_t kind, size_t* index) const;
    StatusCode checkObjects(const uint32_t* offsets, size_t count);
    // The bytes of a well-formed value of the type at offset, or 0.
    size_t valueSize(size_t offset, uint8_t type) const;
    StatusCode checkTypes(const uint8_t* types, size_t count);
    // Whether a read of the type may start at the read position: OK without a table.
    StatusCode expect(uint8_t type) const;
    // The type of the value that starts at offset, or 0 when none does.
    uint8_t typeAt(size_t offset) const;
    void stepEntry() const;  // the cursor to the next value
    // After a read that expect() let through: on OK, the next value starts where it ended.
    StatusCode passed(StatusCode status) const;
    StatusCode readWord(uint32_t* value) const;
    StatusCode readDoubleWord(uint64_t* value) const;
    StatusCode readString16Value(String16* text, bool* absent) const;
    void printTyped(TextOutput& out) const;
    void printInferred(TextOutput& out) const;

    // The objects written, and the proxies made for the references received: held as long as
    // the parcel, so that what it carries lives while it is on its way.
    std::vector<sp<IBinder>> carried_;
    void holdReferences();

    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> objects_;
    std::vector<uint8_t> types_;
    bool inferred_ = false;  // received without a type table
    mutable size_t position_ = 0;
    // A cursor on the type table: the value last found (the entry that holds it, its place in
    // the entry's run) and where it starts, so that reads in order find theirs at once.
    mutable size_t entry_ = 0;
    mutable size_t within_ = 0;
    mutable size_t entryOffset_ = 0;
    StatusCode error_ = OK;
    std::shared_ptr<const ServiceError> serviceError_;
    mutable ParcelDescriptors descriptors_;  // reads hand them over
    std::shared_ptr<void> charge_;           // a failed reply's, rarely any
};

}  // namespace kelvo
