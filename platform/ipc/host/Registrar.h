// Keeps a host's names registered with the service manager, across its restarts.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ipc/LocalBinder.h"
#include "platform/ipc/ServiceManagerClient.h"

namespace kelvo {

// Names are registered over one connection to the service manager, and last as long as it.
// A thread looks at it every kReconnectInterval; when the service manager has gone, it
// connects to the next one that answers and passes the check of who it is, and registers
// every name again.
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
    StatusCode registerService(const String16& name, const sp<LocalBinder>& object);
    void setProblemReporter(ProblemReporter reporter);

  private:
    static void* trampoline(void* registrar);
    void watch();
    StatusCode ensureManagerLocked();

    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool started_ = false;
    pthread_t watcher_{};
    sp<ServiceManagerClient> manager_;
    std::vector<std::pair<String16, sp<LocalBinder>>> names_;
    ProblemReporter reporter_;
};

}  // namespace kelvo
