// UTF-16 and UTF-8: conversion and checks.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Export.h"

namespace kelvo {

// Encodes UTF-16 as UTF-8. A surrogate pair becomes its one code point; an unpaired surrogate
// becomes U+FFFD.
KELVO_EXPORT std::string utf8FromUtf16(const char16_t* units, size_t count);

// Whether the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing past
// U+10FFFF. U+0000 is allowed.
KELVO_EXPORT bool isWellFormedUtf8(const char* bytes, size_t length);

}  // namespace kelvo
