// Reference counting: objects that free themselves at a count of zero, and the strong handle sp.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/Export.h"

namespace kelvo {

class KELVO_EXPORT RefCounted {
  public:
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    void incStrong() const { count_.fetch_add(1, std::memory_order_relaxed); }
    void decStrong() const {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    // The strong references now: a reading that other threads may change at once.
    int32_t strongCount() const { return count_.load(std::memory_order_acquire); }

  protected:
    RefCounted() = default;
    virtual ~RefCounted() = default;

  private:
    mutable std::atomic<int32_t> count_{0};
};

// A strong reference. It may be null; a copy takes a count and a destruction gives it back.
// Counts are atomic: threads may copy and drop references to one object at once, each through
// an sp of its own (one sp variable is, like any variable, for one thread at a time).
template <typename T>
class sp {
  public:
    sp() = default;
    sp(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): null converts implicitly.
    sp(T* object) : object_(object) {  // NOLINT(google-explicit-constructor)
        if (object_ != nullptr) object_->incStrong();
    }
    sp(const sp& other) : sp(other.object_) {}
    sp(sp&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    template <typename U>
    sp(const sp<U>& other) : sp(other.get()) {}  // NOLINT(google-explicit-constructor)
    ~sp() { clear(); }

    sp& operator=(const sp& other) {
        sp copy(other);
        swap(copy);
        return *this;
    }
    sp& operator=(sp&& other) noexcept {
        sp moved(std::move(other));
        swap(moved);
        return *this;
    }

    void clear() {
        if (object_ != nullptr) std::exchange(object_, nullptr)->decStrong();
    }
    void swap(sp& other) noexcept { std::swap(object_, other.object_); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    bool operator==(std::nullptr_t) const { return object_ == nullptr; }
    template <typename U>
    bool operator==(const sp<U>& other) const {
        return object_ == other.get();
    }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

template <typename T, typename... Args>
sp<T> makeStrong(Args&&... args) {
    return sp<T>(new T(std::forward<Args>(args)...));
}

}  // namespace kelvo
