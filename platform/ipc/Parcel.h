// A message buffer of typed values, written in order and read in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/Status.h"
#include "platform/text/String16.h"
#include "platform/text/TextOutput.h"

namespace kelvo {

// Every value written is recorded in the parcel's type table, and the table travels with the
// parcel to peers that read one. A parcel received without a table (from
// a peer that sends none) has none: it reads as its bytes allow, and print() infers its values.
// Threads: a parcel is for one thread at a time; even its reads move its read position.
class KELVO_EXPORT Parcel {
  public:
    Parcel() = default;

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
    // Appends all of other's values, object references included; other may be this parcel.
    StatusCode appendFrom(const Parcel& other);
    StatusCode error() const { return error_; }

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

    size_t dataSize() const { return bytes_.size(); }
    // The memory the parcel's storage takes, spare room included.
    size_t storageSize() const {
        return bytes_.capacity() + sizeof(uint32_t) * objects_.capacity() + types_.capacity();
    }
    const uint8_t* data() const { return bytes_.data(); }
    const std::vector<uint32_t>& objectOffsets() const { return objects_; }
    // False only for a parcel received without a type table.
    bool hasTypeTable() const { return !inferred_; }
    // The type table as it travels (docs/wire-format.md): a byte per run of up to 16 values of
    // one type, in order. Empty without a table.
    const std::vector<uint8_t>& typeTable() const { return types_; }
    size_t dataPosition() const { return position_; }
    void setDataPosition(size_t position) const { position_ = position; }
    size_t dataAvail() const { return position_ < bytes_.size() ? bytes_.size() - position_ : 0; }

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

    // A human-readable rendering: a first line that names the size, then one line per value
    // with its offset, its bytes in hexadecimal and what it is, as the type table records it.
    // Without a table the values are inferred from the bytes, and the first line says so.
    // Text from the parcel is shown with control characters, bidirectional overrides, '\\'
    // and '"' escaped, so it cannot move the cursor or reorder the line it is on. It does not
    // end with a newline. flags is reserved and must be 0.
    void print(TextOutput& out, uint32_t flags = 0) const;

  private:
    bool reserve(size_t more);
    void putWord(uint32_t value);
    size_t objectRecordSize(size_t offset) const;  // 0 when no well-formed record is there
    StatusCode checkObjects(const uint32_t* offsets, size_t count);
    // The type table's own helpers are the implementation's, not part of the library's ABI.
    KELVO_HIDDEN void record(uint8_t type);
    KELVO_HIDDEN void putString16(const String16& text);
    KELVO_HIDDEN void putPadded(const uint8_t* bytes, size_t size, size_t room);
    // The bytes of a well-formed value of the type at offset, or 0.
    KELVO_HIDDEN size_t valueSize(size_t offset, uint8_t type) const;
    KELVO_HIDDEN StatusCode checkTypes(const uint8_t* types, size_t count);
    // Whether a read of the type may start at the read position: OK without a table.
    KELVO_HIDDEN StatusCode expect(uint8_t type) const;
    // The type of the value that starts at offset, or 0 when none does.
    KELVO_HIDDEN uint8_t typeAt(size_t offset) const;
    KELVO_HIDDEN void stepEntry() const;  // the cursor to the next value
    // After a read that expect() let through: on OK, the next value starts where it ended.
    KELVO_HIDDEN StatusCode passed(StatusCode status) const;
    KELVO_HIDDEN StatusCode readWord(uint32_t* value) const;
    KELVO_HIDDEN StatusCode readDoubleWord(uint64_t* value) const;
    KELVO_HIDDEN StatusCode readString16Value(String16* text, bool* absent) const;
    KELVO_HIDDEN void printTyped(TextOutput& out) const;
    KELVO_HIDDEN void printInferred(TextOutput& out) const;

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
};

}  // namespace kelvo
