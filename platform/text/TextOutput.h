// Output streams of 8-bit text: standard output, standard error and in-memory buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Export.h"

namespace kelvo {

class KELVO_EXPORT TextOutput {
  public:
    virtual ~TextOutput() = default;
    // The primitive through which all output goes.
    virtual void write(const char* text, size_t length) = 0;
};

KELVO_EXPORT TextOutput& operator<<(TextOutput& out, const char* text);
KELVO_EXPORT TextOutput& operator<<(TextOutput& out, unsigned value);
KELVO_EXPORT TextOutput& operator<<(TextOutput& out, unsigned long value);
KELVO_EXPORT TextOutput& operator<<(TextOutput& out, int value);
KELVO_EXPORT TextOutput& endl(TextOutput& out);
inline TextOutput& operator<<(TextOutput& out, TextOutput& (*manipulator)(TextOutput&)) {
    return manipulator(out);
}

// A stream on a file descriptor. The two console streams share one ordering: before either one
// takes new bytes, whatever the other holds is written out, so lines reach a shared pipe in the
// order they were written. A stream writes out at each newline and when it is destroyed, so
// nothing is lost when main returns.
class KELVO_EXPORT ConsoleOutput : public TextOutput {
  public:
    explicit ConsoleOutput(int fd) : fd_(fd) {}
    ~ConsoleOutput() override;
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    void write(const char* text, size_t length) override;
    void flush();

  private:
    int fd_;
    std::string pending_;
};

// Collects everything written, for tests and for rendering into text.
class KELVO_EXPORT BufferOutput : public TextOutput {
  public:
    void write(const char* text, size_t length) override { text_.append(text, length); }
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

  private:
    std::string text_;
};

KELVO_EXPORT extern ConsoleOutput& aout;
KELVO_EXPORT extern ConsoleOutput& aerr;

}  // namespace kelvo
