// The listeners a service calls back, which leave by themselves when they die.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/Export.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/RefCounted.h"
#include "platform/ipc/Status.h"

namespace kelvo {

// References to objects in other processes, each held with a death watcher: a listener whose
// process ends, or whose host unpublishes it, leaves the set by itself, and with it the
// service's hold on it, with no code of the service's. Listeners are the same when they
// reach the same object, whichever proxy names it.
// Threads: any thread; snapshot() gives the listeners to call without holding the set.
class KELVO_EXPORT ListenerSet {
  public:
    ListenerSet();
    ~ListenerSet();
    ListenerSet(const ListenerSet&) = delete;
    ListenerSet& operator=(const ListenerSet&) = delete;

    // OK, also when the listener is in the set already; BAD_VALUE for a null listener or an
    // object of this process; DEAD_OBJECT when it is dead already.
    StatusCode add(const sp<IBinder>& listener);
    // Whether it was there.
    bool remove(const sp<IBinder>& listener);
    std::vector<sp<IBinder>> snapshot() const;
    size_t size() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kelvo
