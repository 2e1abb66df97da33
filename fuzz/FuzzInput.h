// Reading a fuzzer's input as a sequence of small fields, front to back. Once the input runs
// out every field reads as zero, so any byte string is a valid input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kelvo::fuzz {

class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t left() const { return size_ - at_; }
    bool empty() const { return at_ == size_; }

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }

    // The next count bytes, fewer when the input ends first; *taken says how many.
    const uint8_t* bytes(size_t count, size_t* taken) {
        *taken = count < left() ? count : left();
        const uint8_t* start = data_ + at_;
        at_ += *taken;
        return start;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A broken promise of the code under test: report it and stop, so the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace kelvo::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::kelvo::fuzz::fail(#condition, __FILE__, __LINE__))
