// Conversion of UTF-16 code units to UTF-8 bytes.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Export.h"

namespace kelvo {

// Encodes UTF-16 as UTF-8. A surrogate pair becomes its one code point; an unpaired surrogate
// becomes U+FFFD.
KELVO_EXPORT std::string utf8FromUtf16(const char16_t* units, size_t count);

}  // namespace kelvo
