// Serves this process's local objects to other processes and keeps their names registered.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/ipc/LocalBinder.h"

namespace kelvo {

// A host listens on a socket name of its own, made unique by the process id and a random
// token; every reference to one of its objects carries that token and this process's
// identity, so a reference outlives neither the host nor its socket name.
//
// Connections are served by one event loop; service code runs on a pool of worker threads
// that the host owns, one per transaction in progress, up to kMaxConnections. So an object
// that is slow to answer delays only its own callers. Peers are held to limits: at most
// kMaxConnections at once and kMaxConnectionsPerUser of one user, idle ones closed to make
// room; a frame must arrive whole within 5 seconds and a reply be taken within 5 seconds; the
// bytes held for peers are bounded per connection and in all.
//
// Destroying a host stops its loop, lets the transactions in progress finish (callerIsWaiting
// turns false for them, so a patient service can give up) and returns once no thread of it
// is left.
class ServiceHost {
  public:
    static constexpr size_t kMaxConnections = 256;
    static constexpr size_t kMaxConnectionsPerUser = 64;

    // Told about a name that could not be registered again after a reconnection.
    using ProblemReporter = std::function<void(const String16& name, StatusCode status)>;

    ServiceHost();
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Opens the socket and starts serving. Must precede publish and registerService.
    // HOST_BUSY when the threads it needs cannot be made.
    StatusCode start();
    // Makes object reachable by peers and gives it its address.
    StatusCode publish(const sp<LocalBinder>& object);
    // Publishes object and registers it under name, now and after every reconnection to a
    // restarted service manager.
    StatusCode registerService(const String16& name, const sp<LocalBinder>& object);
    void setProblemReporter(ProblemReporter reporter);

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo
