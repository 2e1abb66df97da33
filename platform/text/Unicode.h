// UTF-16 and UTF-8: conversion and checks.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Export.h"

namespace kelvo {

// Encodes UTF-16 as UTF-8. A surrogate pair becomes its one code point; an unpaired surrogate
// becomes U+FFFD.
KELVO_EXPORT std::string utf8FromUtf16(const char16_t* units, size_t count);

// Whether a code point changes how the text around it shows instead of showing itself: the C0
// and C1 controls and DEL, the line and paragraph separators, and every invisible format
// character (the bidirectional marks, embeddings, overrides and isolates, the zero-width
// characters, the byte order mark, the tags and the other format characters).
KELVO_EXPORT bool actsOnDisplay(char32_t codePoint);

// UTF-16 as UTF-8 fit for a terminal: each code point that acts on the display is written as
// \uXXXX, one escape per UTF-16 unit (two for a code point past U+FFFF), the rest as
// utf8FromUtf16 writes it.
KELVO_EXPORT std::string utf8ForDisplay(const char16_t* units, size_t count);

// Whether the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing past
// U+10FFFF. U+0000 is allowed.
KELVO_EXPORT bool isWellFormedUtf8(const char* bytes, size_t length);

}  // namespace kelvo
