// An ordered sequence of values owned by value.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace kelvo {

// Wraps std::vector: operator[] is unchecked, and add moves in the value it takes by value.
template <typename T>
class Vector {
  public:
    size_t size() const { return items_.size(); }
    const T& operator[](size_t index) const { return items_[index]; }
    T& operator[](size_t index) { return items_[index]; }
    void add(T item) { items_.push_back(std::move(item)); }
    void clear() { items_.clear(); }

    // Iterators of the underlying vector; add can invalidate them, as push_back does.
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }

  private:
    std::vector<T> items_;
};

}  // namespace kelvo
