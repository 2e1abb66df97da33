// Serves this process's local objects to other processes and keeps their names registered.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ipc/LocalBinder.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/Socket.h"

namespace kelvo {

// One host per process. It listens on a socket name of its own, made unique by the process id
// and a random token; every reference to one of its objects carries that token, so a
// reference outlives neither the host nor its socket name. Each connection is served by a
// thread of its own, so an object that is slow to answer delays only its own caller.
//
// Names registered through the host are tied to the host's connection to the service manager.
// When that connection drops (the service manager restarted), the host reconnects and
// registers every name again, checking every kReconnectInterval.
class ServiceHost {
  public:
    static constexpr std::chrono::milliseconds kReconnectInterval{200};
    static constexpr size_t kMaxConnections = 256;

    // Told about a name that could not be registered again after a reconnection.
    using ProblemReporter = std::function<void(const String16& name, StatusCode status)>;

    ServiceHost();
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Opens the socket and starts serving. Must precede publish and registerService.
    StatusCode start();
    // Makes object reachable by peers and gives it its address.
    StatusCode publish(const sp<LocalBinder>& object);
    // Publishes object on this process's started host, if there is one. A local object written
    // into a parcel goes through here, so it can be handed to a peer without ceremony.
    static StatusCode publishInProcess(const sp<LocalBinder>& object);
    // Publishes object and registers it under name, now and after every reconnection.
    StatusCode registerService(const String16& name, const sp<LocalBinder>& object);
    void setProblemReporter(ProblemReporter reporter);

  private:
    void acceptLoop();
    void serveConnection(int fd);
    void watchManager();
    StatusCode ensureManagerLocked();
    StatusCode dispatch(uint32_t target, uint32_t code, const Parcel& data, Parcel& reply,
                        uint32_t flags);

    uint64_t token_;
    std::string socketName_;
    UniqueFd listener_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> connections_{0};
    std::thread acceptThread_;
    std::thread watchThread_;

    std::mutex objectsLock_;
    std::vector<sp<LocalBinder>> objects_;  // object number n is objects_[n - 1]

    std::mutex managerLock_;
    sp<ServiceManagerClient> manager_;
    std::vector<std::pair<String16, sp<LocalBinder>>> names_;
    ProblemReporter reporter_;
};

}  // namespace kelvo
