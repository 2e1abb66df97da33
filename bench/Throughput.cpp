// Calls per second and latency of one client process whose threads all call one echo
// service through one shared proxy; the peer beside it is bench/peer/busthroughput.c.
//
//   kelvo_bench_throughput NAME THREADS SECONDS
//
// Prints: calls PER_SECOND p50 MICROSECONDS p99 MICROSECONDS errors COUNT
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/ipc/IBinder.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kEchoCode = 3;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kelvo_bench_throughput NAME THREADS SECONDS\n");
        return 2;
    }
    kelvo::sp<kelvo::ServiceManager> manager = kelvo::defaultServiceManager();
    kelvo::sp<kelvo::IBinder> echo =
        manager == nullptr ? nullptr : manager->findService(kelvo::String16(argv[1]));
    if (echo == nullptr) {
        std::fprintf(stderr, "kelvo_bench_throughput: no service %s\n", argv[1]);
        return 1;
    }
    const int threads = std::atoi(argv[2]);
    const auto span = std::chrono::duration<double>(std::atof(argv[3]));
    std::atomic<bool> go{false};
    std::atomic<long> errors{0};
    std::vector<std::vector<float>> latencies(static_cast<size_t>(threads));
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            std::vector<float>& mine = latencies[static_cast<size_t>(t)];
            mine.reserve(1 << 16);
            while (!go) std::this_thread::yield();
            const auto end = Clock::now() + span;
            for (int32_t i = 0;; ++i) {
                const auto start = Clock::now();
                if (start >= end) break;
                kelvo::Parcel data;
                data.writeInt32(i);
                kelvo::Parcel reply;
                int32_t value = 0;
                if (echo->sendTransaction(kEchoCode, data, reply, 0) != kelvo::OK ||
                    reply.readInt32(&value) != kelvo::OK || value != i) {
                    ++errors;
                }
                mine.push_back(
                    std::chrono::duration<float, std::micro>(Clock::now() - start).count());
            }
        });
    }
    const auto started = Clock::now();
    go = true;
    for (std::thread& caller : callers) caller.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<float> all;
    for (const std::vector<float>& mine : latencies)
        all.insert(all.end(), mine.begin(), mine.end());
    auto at = [&all](double share) {
        auto nth =
            all.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(all.size() - 1));
        std::nth_element(all.begin(), nth, all.end());
        return *nth;
    };
    if (all.empty()) return 1;
    std::printf("calls %.0f p50 %.0f p99 %.0f errors %ld\n",
                static_cast<double>(all.size()) / seconds, at(0.50), at(0.99), errors.load());
    return 0;
}
