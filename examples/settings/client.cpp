// settings-client exercise | hold | errors | stats | slow | bench SECONDS THREADS. exercise:
// while subscribed, 4 threads x 500 rounds of set, get and a get of a missing key, a list every
// 100; every change must arrive, in order. hold: subscribes until killed; slow: a get of 3 s,
// for run.sh to kill the store during it; bench: gets from THREADS threads for SECONDS.
#include <kelvo/ServiceWatcher.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"

using namespace kelvo;
using namespace kelvo::example;
using std::chrono::milliseconds;

// Counts the changes it is told of, and those that come out of order.
class Counter : public SettingsListenerStub {
  public:
    // exchange stores seq and returns the number seen before it, so a change whose number is not
    // above the last one counts as out of order. Since last_ starts at 0, a first change numbered
    // 1 or higher is in order.
    StatusCode changed(int64_t seq, const std::string&, const std::string&) override {
        if (seq <= last_.exchange(seq)) ++outOfOrder;
        ++count;
        return OK;
    }
    // These are atomic because changes may arrive while main is polling count after the threads
    // join.
    std::atomic<long> count{0}, outOfOrder{0};

  private:
    std::atomic<int64_t> last_{0};
};

// Milliseconds from start until now. It uses the steady clock so that wall-clock changes do not
// skew it.
long since(std::chrono::steady_clock::time_point start) {
    auto spent = std::chrono::steady_clock::now() - start;
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(spent).count());
}

// A SERVICE_ERROR also prints the code and message from SettingsProxy::lastError. after is
// appended as it is, with no space of its own, so callers begin it with one.
void print(const char* what, StatusCode status, const std::string& after = "") {
    const ServiceError& error = SettingsProxy::lastError();
    std::printf("%s -> %s", what, statusToString(status));
    if (status == SERVICE_ERROR) std::printf(" %d: %s", error.code, error.message.c_str());
    std::printf("%s\n", after.c_str());
}

int main(int argc, char** argv) {
    // With no argument the mode is exercise.
    const std::string mode = argc > 1 ? argv[1] : "exercise";
    sp<IBinder> binder;
    // findServiceWithin is given 5 s; if it fails, the client exits with 1 before any mode runs.
    if (findServiceWithin(String16("settings"), std::chrono::seconds(5), &binder) != OK) {
        std::fprintf(stderr, "settings-client: no settings service\n");
        return 1;
    }
    SettingsProxy store(binder);
    // Every call on store is bounded by 5 s until the slow mode changes it.
    store.setTimeout(std::chrono::seconds(5));
    if (mode == "exercise" || mode == "hold") {
        sp<Counter> counter = new Counter;
        if (store.subscribe(counter) != OK) return 1;
        if (mode == "hold") {
            std::printf("subscribed\n");
            std::fflush(stdout);
            pause();
        }
        const int kThreads = 4, kRounds = 500;
        std::atomic<int> errors{0};
        std::vector<std::thread> threads;
        auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // The values carry non-ASCII characters, so every set and get also checks that
                // text survives the round trip unchanged.
                auto valueOf = [](int i) { return "v" + std::to_string(i) + " \u00e9\u6f22"; };
                for (int i = 0; i < kRounds; ++i) {
                    // Keys cycle through 50 names per thread, so thread 2 at round 173 writes
                    // t2.k23. No two threads share a key.
                    std::string key = "t" + std::to_string(t) + ".k" + std::to_string(i % 50);
                    auto set = store.set(key, valueOf(i));
                    errors +=
                        !set.ok() ||
                        (i >= 50 && (!set.value.had || set.value.previous != valueOf(i - 50)));
                    errors += store.get(key).value != valueOf(i);
                    errors +=
                        store.get("missing." + key).status != SERVICE_ERROR ||
                        SettingsProxy::lastError().code != int32_t(ISettings::Error::NotFound);
                    // On every 100th round, 5 per thread, the list must not be empty, since at
                    // least this thread's key was just set.
                    errors += i % 100 == 0 && store.list().value.empty();
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        const long want = kThreads * kRounds;
        // Waits at most 100 × 50 ms, five seconds, for all 2000 notifications, and stops as soon
        // as they have arrived.
        for (int i = 0; i < 100 && counter->count < want; ++i) {
            std::this_thread::sleep_for(milliseconds(50));
        }
        std::printf(
            "exercise: %d threads, %ld sets, %d errors, %ld/%ld notifications, %ld out of "
            "order, %ld ms\n",
            kThreads, want, errors.load(), counter->count.load(), want, counter->outOfOrder.load(),
            since(start));
        // outOfOrder is only printed; the exit status depends on errors and the notification count
        // alone.
        return errors == 0 && counter->count == want ? 0 : 1;
    }
    if (mode == "stats") {
        auto stats = store.stats();
        std::printf("stats: %s live=%d dropped=%lld\n", statusToString(stats.status),
                    stats.value.live, static_cast<long long>(stats.value.dropped));
        return 0;
    }
    if (mode == "errors") {
        print("get(\"nope\")", store.get("nope").status);
        return 0;
    }
    if (mode == "slow") {
        store.set("slow", "1");
        // Raised to 10 s so that the get ends by what happens to the store during its 3000 ms
        // delay, not by the timeout.
        store.setTimeout(std::chrono::seconds(10));
        auto start = std::chrono::steady_clock::now();
        StatusCode slow = store.get("slow", 3000).status;
        print("slow get while the service dies", slow,
              " after " + std::to_string(since(start)) + " ms");
        // The follow-up get has 2 s, so its status shows quickly how a call behaves after the slow
        // one.
        store.setTimeout(std::chrono::seconds(2));
        print("get afterwards", store.get("slow").status);
        return 0;
    }
    if (mode == "bench" && argc == 4) {
        const double seconds = std::atof(argv[2]);
        const int count = std::atoi(argv[3]);
        store.set("bench", "value");
        std::atomic<long> calls{0}, errors{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < count; ++t) {
            threads.emplace_back([&] {
                // Each thread counts every iteration in calls and every failed get in errors until
                // stop is set. calls/s divides by the requested seconds, not the measured time.
                for (; !stop; ++calls) errors += store.get("bench").ok() ? 0 : 1;
            });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        for (std::thread& thread : threads) thread.join();
        std::printf("kelvo get: threads=%d calls/s=%.0f errors=%ld\n", count, calls / seconds,
                    errors.load());
        return 0;
    }
    std::fprintf(stderr,
                 "usage: settings-client exercise | hold | errors | stats | slow | "
                 "bench SECONDS THREADS\n");
    // Any unknown mode, or bench without both arguments, exits with 2.
    return 2;
}
