// Calls per second and latency of one client process calling one echo service through one
// shared proxy; the peer beside it is bench/peer/busthroughput.c.
//
//   kelvo_bench_throughput NAME THREADS SECONDS            THREADS threads, each waiting
//   kelvo_bench_throughput NAME IN_FLIGHT SECONDS async    one thread, IN_FLIGHT calls at once
//   kelvo_bench_throughput NAME THREADS SECONDS oneway     THREADS threads sending one-way
//   kelvo_bench_throughput --floor THREADS SECONDS         the floor: socket pairs to threads of
//                                                          another process that send back what
//                                                          they read, a frame's size each way
//
// Prints: calls PER_SECOND p50 MICROSECONDS p99 MICROSECONDS errors COUNT. A one-way call's
// latency is the time until it was with the kernel, and its count what was sent: the sender
// waits for room when the host falls behind, so what it sends is what the host takes, but for
// the few hundred calls a socket holds.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ipc/IBinder.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/PendingCall.h"
#include "platform/ipc/ServiceManager.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kEchoCode = 3;
// An int32 with its type table, as the echo's request and reply carry it.
constexpr size_t kFloorFrame = 48;

float microsSince(Clock::time_point start) {
    return std::chrono::duration<float, std::micro>(Clock::now() - start).count();
}

struct Figures {
    std::vector<std::vector<float>> latencies;
    std::atomic<long> errors{0};
};

// Runs each of threads loops, given its own latencies to fill, until span has passed, and
// prints the figures.
int run(int threads, std::chrono::duration<double> span,
        const std::function<void(Clock::time_point end, std::vector<float>& mine,
                                 std::atomic<long>& errors)>& loop) {
    Figures figures;
    figures.latencies.resize(static_cast<size_t>(threads));
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            std::vector<float>& mine = figures.latencies[static_cast<size_t>(t)];
            mine.reserve(1 << 16);
            while (!go) std::this_thread::yield();
            loop(Clock::now() + std::chrono::duration_cast<Clock::duration>(span), mine,
                 figures.errors);
        });
    }
    const auto started = Clock::now();
    go = true;
    for (std::thread& caller : callers) caller.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<float> all;
    for (const std::vector<float>& mine : figures.latencies)
        all.insert(all.end(), mine.begin(), mine.end());
    if (all.empty()) return 1;
    auto at = [&all](double share) {
        auto nth =
            all.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(all.size() - 1));
        std::nth_element(all.begin(), nth, all.end());
        return *nth;
    };
    std::printf("calls %.0f p50 %.0f p99 %.0f errors %ld\n",
                static_cast<double>(all.size()) / seconds, at(0.50), at(0.99),
                figures.errors.load());
    return 0;
}

bool echoed(kelvo::StatusCode status, kelvo::Parcel& reply, int32_t sent) {
    int32_t value = 0;
    return status == kelvo::OK && reply.readInt32(&value) == kelvo::OK && value == sent;
}

// One thread keeps inFlight calls started; each is counted from its start to its callback.
void asyncLoop(kelvo::IBinder& echo, int inFlight, Clock::time_point end, std::vector<float>& mine,
               std::atomic<long>& errors) {
    std::mutex lock;
    std::condition_variable ended;
    int running = 0;
    for (int32_t i = 0; Clock::now() < end; ++i) {
        {
            std::unique_lock wait(lock);
            ended.wait(wait, [&] { return running < inFlight; });
            ++running;
        }
        kelvo::Parcel data;
        data.writeInt32(i);
        const auto start = Clock::now();
        echo.startTransaction(kEchoCode, data, 0, std::chrono::seconds(30),
                              [&, i, start](kelvo::StatusCode status, kelvo::Parcel& reply) {
                                  if (!echoed(status, reply, i)) ++errors;
                                  std::lock_guard done(lock);
                                  mine.push_back(microsSince(start));
                                  --running;
                                  ended.notify_one();
                              });
    }
    std::unique_lock wait(lock);
    ended.wait(wait, [&] { return running == 0; });
}

// Threads of a child process, one per socket pair, send back each frame they read.
int floor(int threads, std::chrono::duration<double> span) {
    std::vector<int> ours;
    std::vector<int> theirs;
    for (int t = 0; t < threads; ++t) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 1;
        ours.push_back(ends[0]);
        theirs.push_back(ends[1]);
    }
    pid_t child = ::fork();
    if (child == 0) {
        for (int fd : ours) ::close(fd);  // so that the parent's closing ends each echo
        std::vector<std::thread> echoes;
        for (int fd : theirs) {
            echoes.emplace_back([fd] {
                uint8_t frame[kFloorFrame];
                while (::recv(fd, frame, sizeof frame, MSG_WAITALL) == sizeof frame) {
                    if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL) != sizeof frame) break;
                }
            });
        }
        for (std::thread& echo : echoes) echo.join();
        ::_exit(0);
    }
    for (int fd : theirs) ::close(fd);
    std::atomic<int> next{0};
    int status =
        run(threads, span,
            [&](Clock::time_point end, std::vector<float>& mine, std::atomic<long>& errors) {
                const int fd = ours[static_cast<size_t>(next++)];
                uint8_t frame[kFloorFrame] = {};
                for (uint32_t i = 0;; ++i) {
                    const auto start = Clock::now();
                    if (start >= end) break;
                    std::memcpy(frame, &i, sizeof i);
                    uint32_t back = ~i;
                    if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL) != sizeof frame ||
                        ::recv(fd, frame, sizeof frame, MSG_WAITALL) != sizeof frame ||
                        (std::memcpy(&back, frame, sizeof back), back != i)) {
                        ++errors;
                    }
                    mine.push_back(microsSince(start));
                }
            });
    for (int fd : ours) ::close(fd);
    ::waitpid(child, nullptr, 0);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--floor") == 0) {
        return floor(std::atoi(argv[2]), std::chrono::duration<double>(std::atof(argv[3])));
    }
    const char* mode = argc == 5 ? argv[4] : "sync";
    if ((argc != 4 && argc != 5) ||
        (std::strcmp(mode, "sync") != 0 && std::strcmp(mode, "async") != 0 &&
         std::strcmp(mode, "oneway") != 0)) {
        std::fprintf(stderr,
                     "usage: kelvo_bench_throughput NAME THREADS SECONDS [sync|async|oneway]\n"
                     "       kelvo_bench_throughput --floor THREADS SECONDS\n");
        return 2;
    }
    kelvo::sp<kelvo::ServiceManager> manager = kelvo::defaultServiceManager();
    kelvo::sp<kelvo::IBinder> echo =
        manager == nullptr ? nullptr : manager->findService(kelvo::String16(argv[1]));
    if (echo == nullptr) {
        std::fprintf(stderr, "kelvo_bench_throughput: no service %s\n", argv[1]);
        return 1;
    }
    const int count = std::atoi(argv[2]);
    const auto span = std::chrono::duration<double>(std::atof(argv[3]));
    if (std::strcmp(mode, "async") == 0) {
        return run(1, span,
                   [&](Clock::time_point end, std::vector<float>& mine, std::atomic<long>& errors) {
                       asyncLoop(*echo, count, end, mine, errors);
                   });
    }
    const uint32_t flags = std::strcmp(mode, "oneway") == 0 ? kelvo::FLAG_ONE_WAY : 0;
    return run(count, span,
               [&](Clock::time_point end, std::vector<float>& mine, std::atomic<long>& errors) {
                   for (int32_t i = 0;; ++i) {
                       const auto start = Clock::now();
                       if (start >= end) break;
                       kelvo::Parcel data;
                       data.writeInt32(i);
                       kelvo::Parcel reply;
                       kelvo::StatusCode status =
                           echo->sendTransaction(kEchoCode, data, reply, flags);
                       if (flags != 0 ? status != kelvo::OK : !echoed(status, reply, i)) {
                           ++errors;
                       }
                       mine.push_back(microsSince(start));
                   }
               });
}
