// What a thread of a host knows while it serves a peer's transaction.
#pragma once

#include <atomic>

#include "platform/ipc/host/LocalBinder.h"

namespace kelvo {

// Gives a local object written for a peer the address at which peers reach it.
class ObjectPublisher {
  public:
    virtual ~ObjectPublisher() = default;
    virtual StatusCode publishForPeer(const sp<LocalBinder>& object) = 0;
};

struct ServingContext {
    Caller caller;
    int connectionFd;  // the caller's connection, open while the transaction runs
    const std::atomic<bool>* hostStopping;
    ObjectPublisher* publisher;  // the serving host's objects
};

// While it lives, callingIdentity(), callerIsWaiting() and the publication of objects on
// this thread follow context.
class ScopedServing {
  public:
    explicit ScopedServing(const ServingContext& context);
    ~ScopedServing();
    ScopedServing(const ScopedServing&) = delete;
    ScopedServing& operator=(const ScopedServing&) = delete;

  private:
    const ServingContext* previous_;
};

// The context of the transaction this thread serves, or null.
const ServingContext* currentServing();

}  // namespace kelvo
