// 8-bit text that can be viewed as a zero-terminated string.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Export.h"

namespace kelvo {

class KELVO_EXPORT String8 {
  public:
    String8() = default;
    explicit String8(const char* text) { append(text); }

    // Adds the bytes up to the terminator; an empty or null string adds nothing.
    String8& append(const char* text) {
        if (text != nullptr) bytes_.append(text);
        return *this;
    }
    String8& append(const char* text, size_t length) {
        bytes_.append(text, length);
        return *this;
    }

    size_t size() const { return bytes_.size(); }
    const char* c_str() const { return bytes_.c_str(); }
    bool operator==(const String8& other) const = default;

  private:
    std::string bytes_;
};

}  // namespace kelvo
