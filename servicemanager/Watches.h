// Who watches which names on the service manager, and the changes each watcher has not been
// told of yet.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/ipc/Status.h"
#include "platform/ipc/server/Deadlines.h"
#include "platform/text/String16.h"

namespace kelvo {

// A watcher is a connection. It watches at most kMaxWatchesPerConnection names, and for each
// keeps at most one change untold: changes that come together are told as one, with the state
// the name is in when it is told. What a watcher keeps goes with it.
class Watches {
  public:
    // OK, or TOO_MANY_NAMES when watcher watches kMaxWatchesPerConnection names already.
    // Watching a name twice is one watch.
    StatusCode add(ConnectionId watcher, const String16& name);
    // Stops watching name, and forgets its change if one is untold.
    void remove(ConnectionId watcher, const String16& name);
    // name was registered, pointed at another object or dropped: each of its watchers has a
    // change untold, and is among those takeWoken() returns next.
    void changed(const String16& name);
    // The oldest change not told to watcher, which then counts as told; false when none is.
    bool take(ConnectionId watcher, String16* name);
    // The watchers that have had a change since the last call.
    std::vector<ConnectionId> takeWoken();
    // Forgets watcher and everything kept for it.
    void drop(ConnectionId watcher);
    size_t countOf(ConnectionId watcher) const;

  private:
    // A name is kept once, as a key of byName_, however many watch it; a watcher points at
    // the keys, which stay put while it watches them.
    struct Watcher {
        std::vector<const String16*> names;   // at most kMaxWatchesPerConnection
        std::vector<const String16*> untold;  // oldest first; some of names
    };
    std::map<String16, std::set<ConnectionId>> byName_;
    std::unordered_map<ConnectionId, Watcher> watchers_;
    std::vector<ConnectionId> woken_;
};

}  // namespace kelvo
