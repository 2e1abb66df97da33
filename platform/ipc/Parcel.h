// A message buffer of typed values, written in order and read in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Export.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/Status.h"
#include "platform/text/String16.h"
#include "platform/text/TextOutput.h"

namespace kelvo {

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
    // Appends all of other's values, object references included; other may be this parcel.
    StatusCode appendFrom(const Parcel& other);
    StatusCode error() const { return error_; }

    // Reads. A failed read returns NOT_ENOUGH_DATA (the value runs past the end) or BAD_VALUE
    // (a malformed value), leaves the read position where it was and the output untouched.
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

    size_t dataSize() const { return bytes_.size(); }
    const uint8_t* data() const { return bytes_.data(); }
    const std::vector<uint32_t>& objectOffsets() const { return objects_; }
    size_t dataPosition() const { return position_; }
    void setDataPosition(size_t position) const { position_ = position; }
    size_t dataAvail() const { return position_ < bytes_.size() ? bytes_.size() - position_ : 0; }

    // Replaces the contents with bytes received from a peer. The bytes and the object table are
    // checked whole: the size is a multiple of 4 and at most kMaxParcelBytes, the offsets
    // ascend, and every offset holds a well-formed object record that does not overlap the
    // next. On failure the parcel is left empty and BAD_MESSAGE or TOO_LARGE is returned.
    StatusCode setData(const uint8_t* bytes, size_t size, const uint32_t* offsets, size_t count);
    // The same, taking over bytes instead of copying them.
    StatusCode adoptData(std::vector<uint8_t>&& bytes, const uint32_t* offsets, size_t count);
    void clear();

    // A human-readable rendering: a first line that names the size, then one line per value
    // with its offset, its bytes in hexadecimal and what it reads as. Text from the parcel is
    // shown with control characters, bidirectional overrides, '\\' and '"' escaped, so it
    // cannot move the cursor or reorder the line it is on. It does not end with a newline.
    // flags is reserved and must be 0.
    void print(TextOutput& out, uint32_t flags = 0) const;

  private:
    bool reserve(size_t more);
    void putWord(uint32_t value);
    size_t objectRecordSize(size_t offset) const;  // 0 when no well-formed record is there
    StatusCode checkObjects(const uint32_t* offsets, size_t count);

    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> objects_;
    mutable size_t position_ = 0;
    StatusCode error_ = OK;
};

}  // namespace kelvo
