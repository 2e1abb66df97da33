// Turning UTF-16 names and descriptors into 8-bit text for the console.
#include "queries/Narrow.h"

namespace kelvo {

String8 narrowString16(const String16& text) {
    String8 narrowed;
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        // A zero unit makes an empty string, which appends nothing. Control characters are
        // replaced like any unit past ASCII, so that no name or descriptor a service chose
        // can break the line or send the terminal an escape sequence.
        bool printable = unit == 0 || (unit >= 0x20 && unit < 0x7F);
        char one[2] = {printable ? static_cast<char>(unit) : '?', '\0'};
        narrowed.append(one);
    }
    return narrowed;
}

}  // namespace kelvo
