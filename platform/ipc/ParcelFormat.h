// The words that mark values in a parcel's bytes: the wire's business, kept out of Parcel.h so
// that code written against the installed headers never depends on them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo {

// Leading word of an interface token and of an object-reference record.
constexpr uint32_t kTokenMarker = 0x4B4F5449;   // bytes "ITOK"
constexpr uint32_t kObjectMarker = 0x4A424F4B;  // bytes "KOBJ"
// The word after kObjectMarker: a null reference, or a reference to an object of a host.
constexpr uint32_t kNullObject = 0;
constexpr uint32_t kRemoteObject = 1;
// The longest socket name a reference may carry: an abstract name fills sun_path but its
// leading zero byte.
constexpr size_t kMaxSocketName = 107;

}  // namespace kelvo
