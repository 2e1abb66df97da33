// Keeps a host's names registered with the service manager, across its restarts.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ipc/ServiceManagerClient.h"
#include "platform/ipc/host/LocalBinder.h"

namespace kelvo {

// Names are registered over one connection to the service manager, and last as long as it.
// A name that no trusted service manager could take yet is kept, and so is every name once
// its service manager has gone: a thread looks every kReconnectInterval, connects to the next
// service manager that answers and passes the check of who it is, and registers every such
// name on it. A name refused for a reason (taken, not allowed, outside the rules) is reported
// and dropped, never tried again.
//
// Calls to the service manager, and to the problem reporter, are made with no lock held that
// stop() or the reporter needs: a reporter may call back into its host, and stop() cuts short
// a conversation with a service manager that does not answer.
class Registrar {
  public:
    static constexpr std::chrono::milliseconds kReconnectInterval{200};
    using ProblemReporter = std::function<void(const String16& name, StatusCode status)>;

    Registrar() = default;
    ~Registrar() { stop(); }
    Registrar(const Registrar&) = delete;
    Registrar& operator=(const Registrar&) = delete;

    // Starts the watching thread. HOST_BUSY when it cannot be made.
    StatusCode start();
    // Stops watching and drops the connection, and with it every name.
    void stop();

    // Registers object (published already) under name, now and after every reconnection.
    // NO_SERVICE_MANAGER when no trusted service manager answers now: the name is then kept
    // and registered as soon as one does.
    StatusCode registerService(const String16& name, const sp<LocalBinder>& object);
    // Told about a name that a service manager refused after a reconnection, or when it came.
    void setProblemReporter(ProblemReporter reporter);

  private:
    struct Name {
        String16 name;
        sp<LocalBinder> object;
        bool registered = false;
    };
    using Problems = std::vector<std::pair<String16, StatusCode>>;

    static void* trampoline(void* registrar);
    void watch();
    // With talk_ held: makes sure of a trusted service manager and registers on it every name
    // that it does not hold yet. The names it refused are dropped and put in problems.
    void catchUp(Problems* problems);
    // The service manager's answer to one request, cut short by stop().
    template <typename Request>
    StatusCode ask(const sp<ServiceManagerClient>& manager, Request request);
    void report(const Problems& problems);

    std::mutex lock_;  // the state below but manager_
    std::condition_variable wake_;
    bool stopping_ = false;
    bool started_ = false;
    pthread_t watcher_{};
    std::vector<Name> names_;
    ProblemReporter reporter_;
    sp<ServiceManagerClient> talking_;  // the service manager being asked now

    std::mutex talk_;  // one conversation with a service manager at a time
    sp<ServiceManagerClient> manager_;
};

}  // namespace kelvo
