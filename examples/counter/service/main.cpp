// counter-service: hosts one counter and registers it as "counter" until SIGTERM or SIGINT.
#include <kelvo/ServiceHost.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "counter.h"

namespace {

using kelvo::OK;
using kelvo::Result;

// Its methods run on the host's worker threads, several at once for several callers, so the
// value is guarded by a lock. The stub has checked each request before a method runs.
class Counter : public kelvo::example::CounterStub {
  public:
    Result<int32_t> increment(int32_t amount) override {
        std::lock_guard lock(lock_);
        return {OK, value_ += amount};
    }
    Result<int32_t> read() override {
        std::lock_guard lock(lock_);
        return {OK, value_};
    }
    Result<int32_t> reset() override {
        std::lock_guard lock(lock_);
        int32_t before = value_;
        value_ = 0;
        return {OK, before};
    }

  private:
    std::mutex lock_;
    int32_t value_ = 0;
};

}  // namespace

int main() {
    kelvo::ServiceHost host;
    if (kelvo::StatusCode status = host.start(); status != OK) {
        std::fprintf(stderr, "counter-service: cannot listen: %s\n", kelvo::statusToString(status));
        return 1;
    }
    if (kelvo::StatusCode status = host.registerService(kelvo::String16("counter"), new Counter);
        status != OK) {
        std::fprintf(stderr, "counter-service: cannot register counter: %s\n",
                     kelvo::statusToString(status));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // Until SIGTERM or SIGINT; then the name goes and the host stops cleanly.
    host.serveUntilStopSignal();
    return 0;
}
