// String16 from arbitrary bytes as UTF-8 and back with utf8FromUtf16, and the same bytes read
// as UTF-16 units. Valid UTF-8 must come back byte for byte; anything else comes back as valid
// UTF-8 with U+FFFD where the input was malformed. Both texts are also narrowed for display:
// one byte per non-zero unit, each printable ASCII or '?', and exactly the unit when it was
// printable ASCII.
#include <cstring>
#include <string>

#include "fuzz/FuzzInput.h"
#include "platform/text/String16.h"
#include "platform/text/Unicode.h"
#include "queries/Narrow.h"

namespace {

// The length of the well-formed UTF-8 sequence at text[0..length), or 0. Written from the table
// of well-formed byte sequences, independently of the decoder under test.
size_t wellFormedLength(const uint8_t* text, size_t length) {
    uint8_t lead = text[0];
    auto inRange = [&](size_t i, uint8_t low, uint8_t high) {
        return i < length && text[i] >= low && text[i] <= high;
    };
    if (lead <= 0x7F) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return inRange(1, 0x80, 0xBF) ? 2 : 0;
    if (lead == 0xE0) return inRange(1, 0xA0, 0xBF) && inRange(2, 0x80, 0xBF) ? 3 : 0;
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        return inRange(1, 0x80, 0xBF) && inRange(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead == 0xED) return inRange(1, 0x80, 0x9F) && inRange(2, 0x80, 0xBF) ? 3 : 0;
    if (lead == 0xF0) {
        return inRange(1, 0x90, 0xBF) && inRange(2, 0x80, 0xBF) && inRange(3, 0x80, 0xBF) ? 4 : 0;
    }
    if (lead >= 0xF1 && lead <= 0xF3) {
        return inRange(1, 0x80, 0xBF) && inRange(2, 0x80, 0xBF) && inRange(3, 0x80, 0xBF) ? 4 : 0;
    }
    if (lead == 0xF4) {
        return inRange(1, 0x80, 0x8F) && inRange(2, 0x80, 0xBF) && inRange(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// The UTF-16 length of bytes, with one U+FFFD for each byte that starts no well-formed
// sequence; *valid tells whether there was none.
size_t expectedUnits(const uint8_t* bytes, size_t size, bool* valid) {
    size_t units = 0;
    *valid = true;
    for (size_t at = 0; at < size;) {
        size_t used = wellFormedLength(bytes + at, size - at);
        if (used == 0) {
            *valid = false;
            used = 1;
        }
        units += used == 4 ? 2 : 1;
        at += used;
    }
    return units;
}

bool isValidUtf8(const std::string& text) {
    bool valid = false;
    expectedUnits(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &valid);
    return valid;
}

// The narrowed form against a plain model of it.
void checkNarrow(const kelvo::String16& text) {
    kelvo::String8 narrow = kelvo::narrowString16(text);
    std::string expected;
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text.data()[i];
        if (unit == 0) continue;
        expected.push_back(unit >= 0x20 && unit <= 0x7E ? static_cast<char>(unit) : '?');
    }
    FUZZ_CHECK(narrow.size() == expected.size());
    FUZZ_CHECK(std::string(narrow.c_str(), narrow.size()) == expected);
    for (size_t i = 0; i < narrow.size(); ++i) {
        char byte = narrow.c_str()[i];
        FUZZ_CHECK((byte >= 0x20 && byte <= 0x7E) || byte == '?');
    }
    FUZZ_CHECK(narrow.c_str()[narrow.size()] == 0);
}

void checkUtf8(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    kelvo::String16 text(bytes, size);
    bool valid = false;
    FUZZ_CHECK(text.size() == expectedUnits(data, size, &valid));
    FUZZ_CHECK(text.data()[text.size()] == 0);
    std::string back = kelvo::utf8FromUtf16(text.data(), text.size());
    FUZZ_CHECK(isValidUtf8(back));
    if (valid) FUZZ_CHECK(back.size() == size && std::memcmp(back.data(), bytes, size) == 0);
    // Whatever was replaced, decoding the re-encoded text changes nothing more.
    FUZZ_CHECK(kelvo::String16(back.data(), back.size()) == text);
    // The zero-terminated form stops at the first zero byte.
    std::string terminated(bytes, size);
    size_t zero = terminated.find('\0');
    kelvo::String16 prefix(terminated.c_str());
    FUZZ_CHECK(prefix == kelvo::String16(bytes, zero == std::string::npos ? size : zero));
    checkNarrow(text);
}

void checkUtf16(const uint8_t* data, size_t size) {
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    }
    // What should survive: pairs stay, a surrogate outside a pair becomes U+FFFD.
    std::u16string expected;
    for (size_t i = 0; i < units.size(); ++i) {
        char16_t unit = units[i];
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            expected.push_back(unit);
            expected.push_back(units[++i]);
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            expected.push_back(0xFFFD);
        } else {
            expected.push_back(unit);
        }
    }
    std::string bytes = kelvo::utf8FromUtf16(units.data(), units.size());
    FUZZ_CHECK(isValidUtf8(bytes));
    FUZZ_CHECK(kelvo::String16(bytes.data(), bytes.size()) ==
               kelvo::String16(expected.data(), expected.size()));
    // Narrowing takes the units as they are, lone surrogates and zero units included.
    checkNarrow(kelvo::String16(units.data(), units.size()));
    // Text for a terminal is well-formed UTF-8 in which no code point acts on the display,
    // and text with none that does is shown as it is.
    std::string shown = kelvo::utf8ForDisplay(units.data(), units.size());
    FUZZ_CHECK(isValidUtf8(shown));
    kelvo::String16 decoded(shown.data(), shown.size());
    bool anyActs = false;
    for (size_t i = 0; i < expected.size(); ++i) {
        char32_t cp = expected[i];
        if (cp >= 0xD800 && cp <= 0xDBFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (expected[++i] - 0xDC00);
        anyActs = anyActs || kelvo::actsOnDisplay(cp);
    }
    for (size_t i = 0; i < decoded.size(); ++i) {
        char32_t cp = decoded[i];
        if (cp >= 0xD800 && cp <= 0xDBFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (decoded[++i] - 0xDC00);
        FUZZ_CHECK(!kelvo::actsOnDisplay(cp));
    }
    if (!anyActs) FUZZ_CHECK(shown == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkUtf8(data, size);
    checkUtf16(data, size);
    return 0;
}
