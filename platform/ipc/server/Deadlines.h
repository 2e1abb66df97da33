// The deadlines of a server's connections, soonest first.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>

namespace kelvo {

using ConnectionId = uint64_t;

// One deadline at most per connection: a frame that must arrive whole, or a reply that must be
// taken, by then.
class Deadlines {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Sets the connection's deadline; TimePoint::max() clears it.
    void set(ConnectionId id, TimePoint when);
    void clear(ConnectionId id) { set(id, TimePoint::max()); }
    bool has(ConnectionId id) const { return byConnection_.count(id) != 0; }
    // The soonest deadline, or TimePoint::max() when there is none.
    TimePoint next() const { return soonest_.empty() ? TimePoint::max() : soonest_.begin()->first; }
    // A connection whose deadline is at or before now, if there is one.
    bool expired(TimePoint now, ConnectionId* id) const;

  private:
    std::set<std::pair<TimePoint, ConnectionId>> soonest_;
    std::unordered_map<ConnectionId, TimePoint> byConnection_;
};

}  // namespace kelvo
