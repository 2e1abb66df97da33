// counter-service: hosts one counter and registers it as "counter" until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "CounterProtocol.h"
#include "platform/ipc/LocalBinder.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceHost.h"
#include "platform/ipc/Status.h"
#include "platform/text/String16.h"

namespace {

using kelvo::Parcel;
using kelvo::StatusCode;

class Counter : public kelvo::LocalBinder {
  public:
    Counter() : LocalBinder(kelvo::String16(counter::kDescriptor)) {}

  protected:
    // Each connection is served on a thread of its own, so the value is guarded by a lock.
    StatusCode onTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                             uint32_t /*flags*/) override {
        if (!data.checkInterfaceToken(descriptor())) return kelvo::BAD_VALUE;
        std::lock_guard lock(lock_);
        switch (code) {
            case counter::kIncrement: {
                int32_t amount = 0;
                if (StatusCode status = data.readInt32(&amount); status != kelvo::OK) {
                    return status;
                }
                value_ += amount;
                return reply.writeInt32(value_);
            }
            case counter::kRead:
                return reply.writeInt32(value_);
            case counter::kReset: {
                int32_t before = value_;
                value_ = 0;
                return reply.writeInt32(before);
            }
            default:
                return kelvo::UNKNOWN_CODE;
        }
    }

  private:
    std::mutex lock_;
    int32_t value_ = 0;
};

}  // namespace

int main() {
    // Blocked before the host starts its threads, so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    kelvo::ServiceHost host;
    if (StatusCode status = host.start(); status != kelvo::OK) {
        std::fprintf(stderr, "counter-service: cannot listen: %s\n", kelvo::statusToString(status));
        return 1;
    }
    kelvo::sp<Counter> service = new Counter;
    if (StatusCode status = host.registerService(kelvo::String16(counter::kServiceName), service);
        status != kelvo::OK) {
        std::fprintf(stderr, "counter-service: cannot register %s: %s\n", counter::kServiceName,
                     kelvo::statusToString(status));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
}
