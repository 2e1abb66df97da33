// Little-endian words, the byte order of everything on the wire.
#pragma once

#include <cstdint>

namespace kelvo {

// Stores the least significant byte first: 0x11223344 is written as 44 33 22 11, whatever the
// host's own byte order.
inline void storeWord(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

inline uint32_t loadWord(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The low word is read from at to at+3 and the high from at+4 to at+7; the high half is widened to
// 64 bits before the shift, so it is not lost.
inline uint64_t loadDoubleWord(const uint8_t* at) {
    return loadWord(at) | static_cast<uint64_t>(loadWord(at + 4)) << 32;
}

inline void storeDoubleWord(uint8_t* at, uint64_t value) {
    storeWord(at, static_cast<uint32_t>(value));
    storeWord(at + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace kelvo
