// What holding objects across processes costs and how soon deaths are told: a death watcher's
// delay after the watched object's host is killed, the delay of a holder's listener being let
// go of after the holder is killed, and a host's memory per reference its peers hold. Prints
// figures and judges none. Runs in a private network namespace of its own (root, or unshare
// -rn), with the service manager on a thread of its own.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/ListenerSet.h"
#include "platform/ipc/ServiceWatcher.h"
#include "platform/ipc/host/LocalBinder.h"
#include "platform/ipc/host/ServiceHost.h"
#include "servicemanager/ManagerServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Hands out a new object for code 1; keeps every listener it is given for code 2 in a set;
// counts the calls of code 3 and tells the count for code 4.
class Maker : public kelvo::LocalBinder {
  public:
    Maker() : LocalBinder(kelvo::String16("kelvo.bench.IMaker")) {}
    kelvo::ListenerSet listeners;
    std::atomic<int32_t> calls{0};

  protected:
    kelvo::StatusCode onTransaction(uint32_t code, const kelvo::Parcel& data, kelvo::Parcel& reply,
                                    uint32_t) override {
        if (code == 1) return reply.writeStrongBinder(new LocalBinder(kelvo::String16("o")));
        if (code == 3) return ++calls, kelvo::OK;
        if (code == 4) return reply.writeInt32(calls.load());
        kelvo::sp<kelvo::IBinder> listener;
        if (data.readStrongBinder(&listener) != kelvo::OK) return kelvo::BAD_VALUE;
        return listeners.add(listener);
    }
};

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void report(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    std::printf("%s: median %.0f us, min %.0f, max %.0f, %zu runs\n", what, us[us.size() / 2],
                us.front(), us.back(), us.size());
}

[[noreturn]] void serveMaker() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    kelvo::ServiceHost host;
    if (host.start() != kelvo::OK ||
        host.registerService(kelvo::String16("maker"), new Maker) != kelvo::OK) {
        ::_exit(2);
    }
    for (;;) ::pause();
}

}  // namespace

int main() {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "kelvo_bench_objects: needs a network namespace of its own\n");
        return 1;
    }
    kelvo::ManagerServer manager;
    if (manager.listen(kelvo::kServiceManagerSocket) != kelvo::OK) return 1;
    std::thread serving([&] { manager.run(-1); });
    serving.detach();
    constexpr int kRuns = 20;

    // A watcher of an object whose host is killed.
    std::vector<double> watched;
    for (int run = 0; run < kRuns; ++run) {
        pid_t maker = ::fork();
        if (maker == 0) serveMaker();
        kelvo::sp<kelvo::IBinder> found;
        if (kelvo::findServiceWithin(kelvo::String16("maker"), 5000ms, &found) != kelvo::OK) {
            return 1;
        }
        std::atomic<long long> toldAt{0};
        found->watchDeath([&] { toldAt = Clock::now().time_since_epoch().count(); });
        const auto killed = Clock::now();
        ::kill(maker, SIGKILL);
        while (toldAt == 0) std::this_thread::sleep_for(50us);
        watched.push_back(std::chrono::duration<double, std::micro>(Clock::duration(toldAt.load()) -
                                                                    killed.time_since_epoch())
                              .count());
        ::waitpid(maker, nullptr, 0);
        while (kelvo::findServiceWithin(kelvo::String16("maker"), 0ms, &found) == kelvo::OK) {
            std::this_thread::sleep_for(1ms);
        }
    }
    report("a death watcher called after the object's host was killed", watched);

    // A listener let go of by a service after its holder was killed.
    kelvo::ServiceHost host;
    if (host.start() != kelvo::OK) return 1;
    kelvo::sp<Maker> store = new Maker;
    host.registerService(kelvo::String16("store"), store);
    std::vector<double> released;
    for (int run = 0; run < kRuns; ++run) {
        int ready[2];
        if (::pipe(ready) != 0) return 1;
        pid_t holder = ::fork();
        if (holder == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            kelvo::sp<kelvo::IBinder> to;
            if (kelvo::findServiceWithin(kelvo::String16("store"), 5000ms, &to) != kelvo::OK) {
                ::_exit(2);
            }
            kelvo::sp<kelvo::LocalBinder> listener = new kelvo::LocalBinder(kelvo::String16("l"));
            kelvo::Parcel data;
            data.writeStrongBinder(listener);
            kelvo::Parcel reply;
            char said = to->sendTransaction(2, data, reply, 0) == kelvo::OK ? 'y' : 'n';
            (void)!::write(ready[1], &said, 1);
            for (;;) ::pause();
        }
        char said = 0;
        if (::read(ready[0], &said, 1) != 1 || said != 'y') return 1;
        ::close(ready[0]);
        ::close(ready[1]);
        const auto killed = Clock::now();
        ::kill(holder, SIGKILL);
        while (store->listeners.size() != 0) std::this_thread::sleep_for(50us);
        released.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - killed).count());
        ::waitpid(holder, nullptr, 0);
    }
    report("a killed holder's listener let go of by the service", released);

    // Memory per reference: one peer holds N objects of a host of another process.
    constexpr int kHeld = 2000;
    pid_t maker = ::fork();
    if (maker == 0) serveMaker();
    kelvo::sp<kelvo::IBinder> found;
    if (kelvo::findServiceWithin(kelvo::String16("maker"), 5000ms, &found) != kelvo::OK) return 1;
    std::this_thread::sleep_for(100ms);
    const long before = residentKiB(maker);
    std::vector<kelvo::sp<kelvo::IBinder>> held;
    for (int i = 0; i < kHeld; ++i) {
        kelvo::Parcel reply;
        if (found->sendTransaction(1, kelvo::Parcel(), reply, 0) != kelvo::OK) return 1;
        kelvo::sp<kelvo::IBinder> object;
        reply.readStrongBinder(&object);
        held.push_back(object);
    }
    std::this_thread::sleep_for(100ms);
    const long after = residentKiB(maker);
    std::printf(
        "a host's memory with %d objects one peer holds, each object and its hold: "
        "%ld KiB, %ld bytes a reference\n",
        kHeld, after - before, (after - before) * 1024 / kHeld);
    held.clear();

    // Calls from one thread to the host of another process, answered, then one-way: one-way
    // calls are counted once the receiver has run them all.
    auto counted = [&] {
        kelvo::Parcel reply;
        int32_t count = -1;
        found->sendTransaction(4, kelvo::Parcel(), reply, 0);
        reply.readInt32(&count);
        return count;
    };
    for (int round = 0; round < 3; ++round) {
        constexpr int kCalls = 20000;
        kelvo::Parcel data;
        data.writeInt32(7);
        kelvo::Parcel reply;
        const int32_t start = counted();
        auto began = Clock::now();
        for (int i = 0; i < kCalls; ++i) found->sendTransaction(3, data, reply, 0);
        const double answered =
            kCalls / std::chrono::duration<double>(Clock::now() - began).count();
        began = Clock::now();
        int sent = 0;
        while (sent < kCalls) {
            if (found->sendTransactionWithin(3, data, reply, kelvo::FLAG_ONE_WAY, 5s) ==
                kelvo::OK) {
                ++sent;
            }
        }
        while (counted() != start + 2 * kCalls) std::this_thread::sleep_for(50us);
        const double oneWay = kCalls / std::chrono::duration<double>(Clock::now() - began).count();
        std::printf(
            "one thread, %d calls: %.0f answered calls/s, %.0f one-way calls/s run by the "
            "receiver (%.1fx)\n",
            kCalls, answered, oneWay, oneWay / answered);
    }
    ::kill(maker, SIGKILL);
    ::waitpid(maker, nullptr, 0);
    std::fflush(stdout);
    ::_exit(0);
}
