// Connection deadlines.
#include "platform/ipc/server/Deadlines.h"

namespace kelvo {

// Keeps both maps in step: a connection's old entry leaves soonest_ and byConnection_ before a new
// one goes in, and setting the same time again changes nothing.
void Deadlines::set(ConnectionId id, TimePoint when) {
    auto found = byConnection_.find(id);
    if (found != byConnection_.end()) {
        if (found->second == when) return;
        soonest_.erase({found->second, id});
        byConnection_.erase(found);
    }
    // TimePoint::max() is never stored, which is how clear() removes a deadline without adding
    // one.
    if (when == TimePoint::max()) return;
    soonest_.emplace(when, id);
    byConnection_.emplace(id, when);
}

// Only looks: the entry stays until the caller clears it, so a loop over expired() must clear or
// close each id it is given.
bool Deadlines::expired(TimePoint now, ConnectionId* id) const {
    if (soonest_.empty() || soonest_.begin()->first > now) return false;
    *id = soonest_.begin()->second;
    return true;
}

}  // namespace kelvo
