// counter-service: hosts one counter and registers it as "counter" until SIGTERM or SIGINT.
#include <kelvo/LocalBinder.h>
#include <kelvo/Parcel.h>
#include <kelvo/ServiceHost.h>
#include <kelvo/Status.h>
#include <kelvo/String16.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "CounterProtocol.h"

namespace {

using kelvo::Parcel;
using kelvo::StatusCode;

class Counter : public kelvo::LocalBinder {
  public:
    Counter() : LocalBinder(kelvo::String16(counter::kDescriptor)) {}

  protected:
    // Runs on one of the host's worker threads, several at once for several callers, so the
    // value is guarded by a lock.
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
    // Until SIGTERM or SIGINT; then the name goes and the host stops cleanly.
    host.serveUntilStopSignal();
    return 0;
}
