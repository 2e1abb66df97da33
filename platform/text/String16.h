// UTF-16 text, the IPC system's string type.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Export.h"

namespace kelvo {

class KELVO_EXPORT String16 {
  public:
    String16() = default;
    // Decodes UTF-8. Code points above U+FFFF become surrogate pairs; every byte that does not
    // start or continue a well-formed sequence (overlong forms, encoded surrogates, values past
    // U+10FFFF, truncated sequences) becomes one U+FFFD.
    explicit String16(const char* utf8);
    String16(const char* utf8, size_t length);
    String16(const char16_t* units, size_t count) : units_(units, count) {}

    // Size in code units, the terminator excluded.
    size_t size() const { return units_.size(); }
    char16_t operator[](size_t index) const { return units_[index]; }
    // Always zero-terminated.
    const char16_t* data() const { return units_.c_str(); }

    bool operator==(const String16& other) const = default;
    // Orders by code unit value.
    bool operator<(const String16& other) const { return units_ < other.units_; }

  private:
    std::u16string units_;
};

}  // namespace kelvo
