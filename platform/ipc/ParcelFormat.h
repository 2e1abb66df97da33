// How values lie in a parcel's bytes and its type table: the wire's business, kept out of
// Parcel.h so that code written against the installed headers never depends on them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ipc/ByteOrder.h"

namespace kelvo {

// Leading word of an interface token and of an object-reference record.
constexpr uint32_t kTokenMarker = 0x4B4F5449;   // bytes "ITOK"
constexpr uint32_t kObjectMarker = 0x4A424F4B;  // bytes "KOBJ"
// The word after kObjectMarker: a null reference, or a reference to an object of a host.
constexpr uint32_t kNullObject = 0;
constexpr uint32_t kRemoteObject = 1;
// Records that stand for a descriptor that travels beside the bytes: an open file of any kind,
// or a sealed region. The word after the kind is the descriptor's place among those that
// travel with the frame, which is the record's place among such records.
constexpr uint32_t kDescriptorObject = 2;
constexpr uint32_t kRegionObject = 3;
// The longest socket name a reference may carry: an abstract name fills sun_path but its
// leading zero byte.
constexpr size_t kMaxSocketName = 107;

constexpr size_t kNullRecordSize = 8;
// marker, kind, token (two words), object id, pid, uid, name length; then the name, padded.
constexpr size_t kRemoteRecordHead = 32;
// marker, kind, index; a region's then its size, two words.
constexpr size_t kDescriptorRecordSize = 12;
constexpr size_t kRegionRecordSize = 20;

inline size_t padded(size_t size) { return (size + 3) & ~size_t{3}; }

// Bytes a String16 of the given length takes on the wire: the length word, the units and the
// terminating unit, padded to a multiple of 4.
inline size_t string16WireSize(size_t units) { return 4 + padded((units + 1) * 2); }

// Type codes of the type table. Each byte of the table holds a code in its low four bits and,
// in its high four, how many more values of that type follow (0 to 15).
constexpr uint8_t typeOf(uint8_t entry) { return entry & 0x0F; }
constexpr size_t runOf(uint8_t entry) { return static_cast<size_t>(entry >> 4) + 1; }
constexpr uint8_t kLongestRun = 0xF0;

enum : uint8_t {
    kTypeInt32 = 1,
    kTypeString16 = 2,
    kTypeToken = 3,
    kTypeObject = 4,
    kTypeInt64 = 5,
    kTypeBool = 6,
    kTypeDouble = 7,
    kTypeByteArray = 8,
    kTypeUtf8 = 9,
    kTypeDescriptor = 10,
    kTypeRegion = 11,
};

// The bytes of a String16 at `at` with room bytes left, or 0 when it does not fit or lacks its
// terminator. An absent string (length -1) takes 4 when allowed.
inline size_t string16Size(const uint8_t* at, size_t room, bool absentAllowed) {
    if (room < 4) return 0;
    auto length = static_cast<int32_t>(loadWord(at));
    if (length == -1) return absentAllowed ? 4 : 0;
    if (length < 0 || static_cast<size_t>(length) > (room - 4) / 2) return 0;
    auto units = static_cast<size_t>(length);
    size_t size = string16WireSize(units);
    if (size > room || (at[4 + 2 * units] | at[5 + 2 * units]) != 0) return 0;
    return size;
}

}  // namespace kelvo
