// A message buffer of typed values, written in order and read in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/SharedRegion.h"
#include "platform/ipc/Status.h"
#include "platform/ipc/UniqueFd.h"
#include "platform/text/String16.h"
#include "platform/text/TextOutput.h"

namespace kelvo {

// Every value written is recorded in the parcel's type table, and the table travels with the
// parcel to peers that read one. A parcel received without a table (from
// a peer that sends none) has none: it reads as its bytes allow, and print() infers its values.
// Threads: a parcel is for one thread at a time, never shared: even its reads move its read
// position, a const parcel's too.
// An error of a service's own, which a failed transaction's reply may carry instead of data:
// a code that belongs to the service (its 7 is not any status of the platform's), and what
// went wrong in words, UTF-8 of at most kMaxErrorMessage bytes.
struct ServiceError {
    int32_t code = 0;
    std::string message;
};
constexpr size_t kMaxErrorMessage = 1024;
// The most descriptors (files and regions together) that one parcel carries.
constexpr size_t kMaxParcelDescriptors = 64;

class KELVO_EXPORT Parcel {
  public:
    Parcel() = default;
    ~Parcel();
    Parcel(const Parcel& other);
    Parcel& operator=(const Parcel& other);
    // A parcel moved from is empty.
    Parcel(Parcel&& other) noexcept;
    Parcel& operator=(Parcel&& other) noexcept;

    // Writes. A write that would take the parcel past kMaxParcelBytes, or of an object that no
    // peer can reach, leaves the parcel unchanged and records the failure in error(); later
    // writes then do nothing, so a caller checks once before sending.
    StatusCode writeInt32(int32_t value);
    StatusCode writeString16(const String16& text);
    StatusCode writeInterfaceToken(const String16& descriptor);
    StatusCode writeStrongBinder(const sp<IBinder>& object);
    // The record of a reference to the object at address, as writeStrongBinder writes it.
    StatusCode writeObjectAddress(const ObjectAddress& address);
    StatusCode writeInt64(int64_t value);
    StatusCode writeBool(bool value);
    StatusCode writeDouble(double value);
    StatusCode writeByteArray(const uint8_t* bytes, size_t size);
    // Text that is not well-formed UTF-8 is refused with BAD_VALUE.
    StatusCode writeUtf8String(std::string_view text);
    // Writes a duplicate of fd, close-on-exec, which the parcel owns and closes; the caller
    // keeps fd. It travels to the receiver as a descriptor of its own, even to an object of this
    // process. BAD_VALUE for a descriptor that is not open, TOO_LARGE past
    // kMaxParcelDescriptors.
    StatusCode writeFileDescriptor(int fd);
    // Seals region (if its writer has not) and writes a duplicate of its descriptor, as
    // writeFileDescriptor does: the receiver maps the same memory, read-only, and no byte of it
    // can change after this. The writer may keep, read or drop region.
    StatusCode writeRegion(SharedRegion& region);
    // Appends all of other's values, object references and duplicates of its descriptors
    // included; other may be this parcel.
    StatusCode appendFrom(const Parcel& other);
    StatusCode error() const;

    // For a service, in the reply it is making: fails the transaction with an error of its
    // own, and returns SERVICE_ERROR for onTransaction to return. The code must not be 0; a
    // message past kMaxErrorMessage bytes is cut at the start of a character, and one that is
    // not well-formed UTF-8 is refused (BAD_VALUE, and nothing is set). The caller reads both
    // with serviceError(); a caller whose library is from before such errors is told the code
    // as the transaction's status, and no message.
    StatusCode setServiceError(int32_t code, std::string_view message);
    // In the reply of a transaction that failed with SERVICE_ERROR: the service's error. Null
    // otherwise. clear() drops it, as setting new data does.
    const ServiceError* serviceError() const;

    // Reads. A failed read returns NOT_ENOUGH_DATA (the value runs past the end), BAD_VALUE (a
    // malformed value) or BAD_TYPE (the type table records another type at the read position,
    // or no value starts there), leaves the read position where it was and the output
    // untouched. An int32 -1 also reads as an absent string, as the wire format has it.
    StatusCode readInt32(int32_t* value) const;
    // An absent string (length -1) reads as OK with *absent set and an empty text.
    StatusCode readString16(String16* text, bool* absent = nullptr) const;
    // The next string, or an empty one when the read fails or the string is absent.
    String16 readString16() const;
    StatusCode readInterfaceToken(String16* descriptor) const;
    // True when the next value is an interface token naming exactly descriptor.
    bool checkInterfaceToken(const String16& descriptor) const;
    StatusCode readStrongBinder(sp<IBinder>* object) const;
    StatusCode readObjectAddress(ObjectAddress* address, bool* isNull) const;
    StatusCode readInt64(int64_t* value) const;
    // BAD_VALUE for a word other than 0 or 1.
    StatusCode readBool(bool* value) const;
    StatusCode readDouble(double* value) const;
    StatusCode readByteArray(std::vector<uint8_t>* bytes) const;
    // BAD_VALUE for bytes that are not well-formed UTF-8.
    StatusCode readUtf8String(std::string* text) const;
    // Hands the next descriptor over: *fd owns it from now on and the parcel no longer does,
    // so a second read of it is BAD_VALUE. A descriptor never read is closed with the parcel.
    StatusCode readFileDescriptor(UniqueFd* fd) const;
    // Hands the next region over, mapped read-only. Its seals and size were checked as it came
    // (a region that lacks a seal, or is not a memory file, fails the frame it came in).
    // NO_MEMORY when it cannot be mapped, and the parcel keeps it.
    StatusCode readRegion(SharedRegion* region) const;

    size_t dataSize() const;
    // The memory the parcel takes, spare room included.
    size_t storageSize() const;
    const uint8_t* data() const;
    const std::vector<uint32_t>& objectOffsets() const;
    // The descriptors the parcel carries, files and regions, handed over or not.
    size_t descriptorCount() const;
    // False only for a parcel received without a type table.
    bool hasTypeTable() const;
    // The type table as it travels (docs/wire-format.md): a byte per run of up to 16 values of
    // one type, in order. Empty without a table.
    const std::vector<uint8_t>& typeTable() const;
    size_t dataPosition() const;
    void setDataPosition(size_t position) const;
    size_t dataAvail() const;

    // Replaces the contents with bytes received from a peer. The bytes and the object table are
    // checked whole: the size is a multiple of 4 and at most kMaxParcelBytes, the offsets
    // ascend, and every offset holds a well-formed object record that does not overlap the
    // next. A type table, when there is one (typeCount > 0), is checked whole too: at most one
    // entry per 4 bytes, every entry a known type whose values are well-formed and lie inside
    // the data, the values one after the other from the first byte to the last, and the
    // object references exactly those of the object table. On failure the parcel is left
    // empty and BAD_MESSAGE or TOO_LARGE is returned.
    StatusCode setData(const uint8_t* bytes, size_t size, const uint32_t* offsets, size_t count,
                       const uint8_t* types = nullptr, size_t typeCount = 0);
    // The same, taking over bytes and type table instead of copying them.
    StatusCode adoptData(std::vector<uint8_t>&& bytes, const uint32_t* offsets, size_t count,
                         std::vector<uint8_t>&& types = std::vector<uint8_t>());
    void clear();
    // Makes this process a holder of every object a reference in the parcel names, now, so
    // that each lives while the parcel or a proxy read from it does (the runtime calls it for
    // what arrives from a host).
    void holdReferences();
    // For the runtime: the same as adoptData, with the descriptors that came with the bytes.
    // Each descriptor record must have its descriptor, in order, and each descriptor its
    // record; a region must be a memory file of the size announced that bears every seal.
    // Otherwise BAD_MESSAGE, the parcel is left empty and every descriptor closed.
    KELVO_HIDDEN StatusCode adoptFrame(std::vector<uint8_t>&& bytes, const uint32_t* offsets,
                                       size_t count, std::vector<uint8_t>&& types,
                                       std::vector<UniqueFd>&& descriptors);
    // The descriptors as they travel, -1 for one handed over.
    KELVO_HIDDEN std::vector<int> descriptorsToSend() const;
    // Keeps charge alive as long as the parcel's descriptors: what a host counts them against.
    KELVO_HIDDEN void holdCharge(std::shared_ptr<void> charge);
    // What the parcel keeps alive: the objects written into it and the proxies it holds.
    KELVO_HIDDEN const std::vector<sp<IBinder>>& heldObjects() const;

    // A human-readable rendering: a first line that names the size, then one line per value
    // with its offset, its bytes in hexadecimal and what it is, as the type table records it.
    // Without a table the values are inferred from the bytes, and the first line says so.
    // Text from the parcel is shown with control characters, bidirectional overrides, '\\'
    // and '"' escaped, so it cannot move the cursor or reorder the line it is on. It does not
    // end with a newline. flags is reserved and must be 0.
    void print(TextOutput& out, uint32_t flags = 0) const;

    // What the parcel holds, made on its first write, so an empty parcel costs no allocation.
    // The layout of Parcel is this one pointer.
    struct Impl;

  private:
    KELVO_HIDDEN Impl& impl() const;
    mutable Impl* impl_ = nullptr;
};

}  // namespace kelvo
