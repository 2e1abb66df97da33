// UTF-16 to UTF-8 encoding.
#include "platform/text/Unicode.h"

#include <cstdio>

namespace kelvo {
namespace {

// Both bounds are inclusive.
struct Range {
    char32_t first;
    char32_t last;
};

// The controls, the separators of lines and paragraphs, and the format characters.
constexpr Range kActsOnDisplay[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// Tests a value taken from a UTF-16 unit; kept apart from the table because a lone surrogate is
// not in it.
bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// Relies on the table being sorted and its ranges disjoint: it stops at the first range that
// starts above codePoint. For 0x41 the first range ends at 0x1F, the second starts at 0x7F, so the
// answer is false.
bool actsOnDisplay(char32_t codePoint) {
    for (const Range& range : kActsOnDisplay) {
        if (codePoint < range.first) return false;
        if (codePoint <= range.last) return true;
    }
    return false;
}

// Copies each run of units that need no escape with one call to utf8FromUtf16; runStart is where
// the current run began.
std::string utf8ForDisplay(const char16_t* units, size_t count) {
    std::string out;
    size_t runStart = 0;
    for (size_t i = 0; i < count; ++i) {
        char32_t cp = units[i];
        size_t width = 1;
        // A pair is tested as its combined code point; a lone surrogate is tested as itself, is
        // never in the table, and so reaches utf8FromUtf16, which writes U+FFFD.
        if (isHighSurrogate(cp) && i + 1 < count && isLowSurrogate(units[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            width = 2;
        }
        if (actsOnDisplay(cp)) {
            out += utf8FromUtf16(units + runStart, i - runStart);
            for (size_t k = 0; k < width; ++k) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04X",
                              static_cast<unsigned>(units[i + k]));
                out += escape;
            }
            runStart = i + width;
        }
        // Skips the low half of a pair; the loop's own increment adds the other step.
        i += width - 1;
    }
    // Writes the run left after the last escape, or the whole text when nothing was escaped.
    out += utf8FromUtf16(units + runStart, count - runStart);
    return out;
}

// count is only a lower bound for the reservation, since one unit can take up to three bytes.
std::string utf8FromUtf16(const char16_t* units, size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // Two bytes: U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            // Only a pair reaches here, so cp is at most 0x10FFFF and the lead byte is F0 to F4.
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace kelvo
