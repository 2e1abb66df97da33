// Learning when names are registered and go away, and waiting for a service to appear.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/Export.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/RefCounted.h"
#include "platform/ipc/Status.h"
#include "platform/text/String16.h"

namespace kelvo {

// Watches names on the service manager, over a connection of its own: the service manager
// tells it of every change of a name it watches, a registration or a departure. Changes that
// come close together may be told as one, with the state the name is in when it is told, so a
// watcher always learns the latest state. The watches last as long as the watcher, and cost
// the service manager nothing once it is gone.
//
// One thread at a time may use a watcher (nextChange blocks its connection); several
// watchers may be used at once from several threads. Once the service manager is lost (it
// stopped or did not answer), every call fails at once with NO_SERVICE_MANAGER or the status
// that lost it: connect a new watcher, as findServiceWithin does.
class KELVO_EXPORT ServiceWatcher : public RefCounted {
  public:
    // The names one watcher may watch at once.
    static constexpr size_t kMaxNames = 16;

    // A watcher on a new connection to the service manager; null when no trusted service
    // manager answers within 2 s.
    static sp<ServiceWatcher> connect();

    // Watches name, and sets *service to the service registered under it now, null when
    // none is. Watching a name twice is one watch. BAD_VALUE for a name outside the rules,
    // TOO_MANY_NAMES past kMaxNames, TIMED_OUT or NO_SERVICE_MANAGER when the service
    // manager did not answer within 2 s.
    virtual StatusCode watch(const String16& name, sp<IBinder>* service) = 0;
    // Stops watching name; a change of it not yet told is forgotten.
    virtual StatusCode unwatch(const String16& name) = 0;
    // Waits at most timeout for a change of a watched name: OK with *name, and *service set
    // to what is registered under it now, null when it has gone. TIMED_OUT when no change
    // came; NO_SERVICE_MANAGER when the service manager went away meanwhile (its names went
    // with it). A timeout of 0 only looks.
    virtual StatusCode nextChange(std::chrono::milliseconds timeout, String16* name,
                                  sp<IBinder>* service) = 0;
};

// Waits at most timeout for a service to be registered under name, and sets *service to it:
// at once when one is. It rides out a service manager that is not running yet or restarts
// meanwhile, so clients and services may start in any order. The service manager is always
// asked once, with the 2 s that any of its answers may take, however short the timeout: a
// timeout of 0 only looks. OK; TIMED_OUT when none came in time, or NO_SERVICE_MANAGER when
// no service manager answered at all; BAD_VALUE for a name outside the rules. Any thread may
// call it.
KELVO_EXPORT StatusCode findServiceWithin(const String16& name, std::chrono::milliseconds timeout,
                                          sp<IBinder>* service);

}  // namespace kelvo
