// UTF-8 decoding: String16 from UTF-8, and the check that bytes are well-formed UTF-8.
#include "platform/text/String16.h"

#include <cstring>

#include "platform/text/Unicode.h"

namespace kelvo {
namespace {

// Put in the output for each byte that decodeOne rejects, so one bad byte always yields exactly
// one U+FFFD.
constexpr char16_t kReplacement = 0xFFFD;

// A continuation byte has the form 10xxxxxx, that is 0x80 to 0xBF.
bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one well-formed sequence at text[0..length), returning the number of bytes it used
// and the code point, or 0 when the bytes do not start a well-formed sequence.
size_t decodeOne(const unsigned char* text, size_t length, char32_t* codePoint) {
    unsigned char lead = text[0];
    size_t needed;
    char32_t value;
    char32_t minimum;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // A truncated sequence is rejected as a whole, so the caller replaces only its lead byte and
    // resumes at the next byte.
    if (length < needed) return 0;
    for (size_t i = 1; i < needed; ++i) {
        if (!isContinuation(text[i])) return 0;
        value = (value << 6) | (text[i] & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), encoded surrogates (ED A0 80
    // gives 0xD800) and values past the range (F4 90 80 80 gives 0x110000).
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *codePoint = value;
    return needed;
}

std::u16string decodeUtf8(const char* utf8, size_t length) {
    std::u16string out;
    // Each input byte yields at most one unit, since a four-byte sequence gives two, so length is
    // an upper bound.
    out.reserve(length);
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8);
    size_t at = 0;
    while (at < length) {
        char32_t codePoint = 0;
        size_t used = decodeOne(bytes + at, length - at, &codePoint);
        if (used == 0) {
            out.push_back(kReplacement);
            // Advancing one byte resynchronises: E2 28 A1 gives U+FFFD, '(' and U+FFFD, because 28
            // is not a continuation byte and A1 cannot lead.
            ++at;
            continue;
        }
        at += used;
        // Split into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose top ten bits 0x3D
        // give D83D and low ten bits 0x200 give DE00.
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(codePoint));
        }
    }
    return out;
}

}  // namespace

// Stops at the first rejected sequence; zero length is well-formed, and zero bytes pass as U+0000.
bool isWellFormedUtf8(const char* bytes, size_t length) {
    const auto* text = reinterpret_cast<const unsigned char*>(bytes);
    size_t at = 0;
    while (at < length) {
        char32_t codePoint = 0;
        size_t used = decodeOne(text + at, length - at, &codePoint);
        if (used == 0) return false;
        at += used;
    }
    return true;
}

// The length comes from strlen, so decoding ends at the first zero byte; null gives an empty
// string.
String16::String16(const char* utf8) : String16(utf8, utf8 == nullptr ? 0 : std::strlen(utf8)) {}

// Decodes exactly length bytes, zero bytes included; a null pointer gives an empty string whatever
// length says.
String16::String16(const char* utf8, size_t length)
    : units_(utf8 == nullptr ? std::u16string() : decodeUtf8(utf8, length)) {}

}  // namespace kelvo
