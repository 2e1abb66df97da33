// Console streams and the formatting operators of TextOutput.
#include "platform/text/TextOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelvo {
namespace {

// Kept out of the destruction order of other statics: the streams must outlive any object
// that writes while it is destroyed, and they flush through an exit handler instead.
ConsoleOutput* gOut = new ConsoleOutput(STDOUT_FILENO);
ConsoleOutput* gErr = new ConsoleOutput(STDERR_FILENO);
ConsoleOutput* gLastWriter = nullptr;

void writeAll(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // The reader has gone; nothing more can be delivered.
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

const bool gFlushAtExit = [] {
    std::atexit([] {
        gOut->flush();
        gErr->flush();
    });
    return true;
}();

}  // namespace

ConsoleOutput& aout = *gOut;
ConsoleOutput& aerr = *gErr;

ConsoleOutput::~ConsoleOutput() {
    flush();
    if (gLastWriter == this) gLastWriter = nullptr;
}

void ConsoleOutput::write(const char* text, size_t length) {
    if (gLastWriter != nullptr && gLastWriter != this) gLastWriter->flush();
    gLastWriter = this;
    pending_.append(text, length);
    if (length > 0 && text[length - 1] == '\n') flush();
}

void ConsoleOutput::flush() {
    if (pending_.empty()) return;
    writeAll(fd_, pending_.data(), pending_.size());
    pending_.clear();
}

TextOutput& operator<<(TextOutput& out, const char* text) {
    if (text != nullptr) out.write(text, std::strlen(text));
    return out;
}

TextOutput& operator<<(TextOutput& out, unsigned long value) {
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%lu", value);
    out.write(digits, static_cast<size_t>(n));
    return out;
}

TextOutput& operator<<(TextOutput& out, unsigned value) {
    return out << static_cast<unsigned long>(value);
}

TextOutput& operator<<(TextOutput& out, int value) {
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%d", value);
    out.write(digits, static_cast<size_t>(n));
    return out;
}

TextOutput& endl(TextOutput& out) {
    out.write("\n", 1);
    return out;
}

}  // namespace kelvo
