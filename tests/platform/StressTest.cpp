// Many threads at once over the registrar, the links to hosts and the hosts' workers, in one
// process so that ThreadSanitizer sees them: calls to a host of this process and to one of a
// child process, a host made and destroyed over and over, watchers of names that come and go,
// and a service manager restarted meanwhile. Loops are sized by constants, not by the clock.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/NumberedConnection.h"
#include "platform/ipc/RemoteBinder.h"
#include "platform/ipc/ServiceWatcher.h"
#include "platform/ipc/host/LocalBinder.h"
#include "platform/ipc/host/ServiceHost.h"
#include "session/Namespaces.h"
#include "tests/platform/RuntimeHarness.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

constexpr int kCallers = 64;  // the first half call the host of this process
constexpr int kCallsPerCaller = 600;
constexpr int kRestarts = 8;
constexpr int kChurnRounds = 90;
constexpr int kChurnNames = 3;
constexpr size_t kWatchers = 2;  // with a ServiceWatcher
constexpr int kFinders = 2;      // with findServiceWithin

// Answers with the value sent and the process that answered, so a crossed reply shows.
class EchoService : public LocalBinder {
  public:
    EchoService() : LocalBinder(String16("kelvo.test.IEcho")) {}

  protected:
    StatusCode onTransaction(uint32_t, const Parcel& data, Parcel& reply, uint32_t) override {
        int32_t value = 0;
        if (data.readInt32(&value) != OK) return BAD_VALUE;
        reply.writeInt32(value);
        reply.writeInt32(::getpid());
        return OK;
    }
};

// The transaction's status, BAD_MESSAGE for an answer that is not this call's.
StatusCode echo(const sp<IBinder>& object, int32_t value, pid_t host) {
    Parcel data;
    data.writeInt32(value);
    Parcel reply;
    int32_t echoed = 0;
    int32_t pid = 0;
    if (StatusCode status = object->sendTransaction(1, data, reply, 0); status != OK) {
        return status;
    }
    bool right = reply.readInt32(&echoed) == OK && reply.readInt32(&pid) == OK && echoed == value &&
                 pid == host && reply.dataAvail() == 0;
    return right ? OK : BAD_MESSAGE;
}

String16 churnName(int i) { return String16(("churn." + std::to_string(i)).c_str()); }

// The child: a host of its own whose echo object is named "remote", until SIGTERM.
[[noreturn]] void serveRemote() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // an early SIGTERM waits for the host
    int code = 1;
    {
        sp<LocalBinder> service = new EchoService();
        ServiceHost host;
        StatusCode status =
            host.start() == OK ? host.registerService(String16("remote"), service) : DEAD_OBJECT;
        if ((status == OK || status == NO_SERVICE_MANAGER) && host.serveUntilStopSignal() == OK) {
            code = 0;
        }
    }
    ::_exit(code);
}

// Stops and reaps the child however the test ends.
struct ChildGuard {
    pid_t pid;
    ~ChildGuard() {
        ::kill(pid, SIGTERM);
        int status = 0;
        if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the child did not stop on SIGTERM";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
};

TEST(Stress, CallsWatchersHostsAndRestartsAtOnce) {
    if (enterNamespaces(CLONE_NEWNET) != 0) {
        GTEST_SKIP() << "a private network namespace needs root or user namespaces";
    }
    // Forked while this process has one thread.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) serveRemote();
    ChildGuard guard{child};

    auto manager = std::make_unique<ManagerThread>();
    // The library's reply thread, which callers may start and which lives for good, first.
    ASSERT_NE(ReplyThread::get(), nullptr);
    const size_t threadsBefore = threadCount();
    auto local = std::make_unique<ServiceHost>();
    ASSERT_EQ(local->start(), OK);
    sp<LocalBinder> localEcho = new EchoService();
    ASSERT_EQ(local->registerService(String16("local"), localEcho), OK);
    sp<IBinder> remote;
    ASSERT_EQ(findServiceWithin(String16("remote"), 10s, &remote), OK);
    ObjectAddress localAddress;
    ObjectAddress remoteAddress;
    ASSERT_EQ(localEcho->peerAddress(&localAddress), OK);
    ASSERT_EQ(remote->peerAddress(&remoteAddress), OK);

    std::atomic<int> wrong{0};
    std::atomic<int> callsDone{0};
    std::atomic<int> churnDone{0};
    std::atomic<bool> finished{false};
    std::atomic<int> live{0};  // watchers connected now
    std::atomic<int> restartsBegun{0};
    std::atomic<int> changes{0};
    std::array<std::atomic<int>, kWatchers> losses{};
    // The rounds of a loop of count that come before a restart wait for it, so that every
    // restart meets calls and hosts in any build.
    auto before = [](int restart, int count) { return restart * count / (kRestarts + 1); };
    auto awaitRestartBefore = [&](int round, int count) {
        while (restartsBegun < kRestarts && round >= before(restartsBegun + 1, count)) {
            std::this_thread::sleep_for(1ms);
        }
    };

    // A churned host that was found may have gone already; if it answers, rightly.
    auto tryChurned = [&](const sp<IBinder>& found) {
        if (echo(found, 7, ::getpid()) == BAD_MESSAGE) ++wrong;
    };
    std::vector<std::thread> watchers;
    for (int f = 0; f < kFinders; ++f) {
        watchers.emplace_back([&, f] {
            while (!finished) {
                sp<IBinder> found;
                // Rides out the restarts; the child's host registers again within 200 ms.
                if (findServiceWithin(String16("remote"), 10s, &found) != OK ||
                    echo(found, f, remoteAddress.pid) != OK) {
                    ++wrong;
                }
                if (findServiceWithin(churnName(f % kChurnNames), 50ms, &found) == OK) {
                    tryChurned(found);
                }
            }
        });
    }
    for (size_t w = 0; w < kWatchers; ++w) {
        watchers.emplace_back([&, w] {
            while (!finished) {
                sp<ServiceWatcher> watcher = ServiceWatcher::connect();
                bool connected = watcher != nullptr;
                for (int n = 0; n < kChurnNames && connected; ++n) {
                    sp<IBinder> found;
                    connected = watcher->watch(churnName(n), &found) == OK;
                }
                if (!connected) {
                    std::this_thread::sleep_for(10ms);  // while no service manager runs
                    continue;
                }
                ++live;
                while (connected && !finished) {
                    String16 name;
                    sp<IBinder> found;
                    StatusCode status = watcher->nextChange(50ms, &name, &found);
                    if (status == OK) {
                        ++changes;
                        if (found != nullptr) tryChurned(found);
                    } else if (status != TIMED_OUT) {
                        --live;  // before the loss is counted, which the restarts wait for
                        ++losses[w];
                        connected = false;
                    }
                }
            }
        });
    }

    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            const bool toLocal = t < kCallers / 2;
            sp<IBinder> proxy = new RemoteBinder(toLocal ? localAddress : remoteAddress);
            const pid_t host = toLocal ? ::getpid() : remoteAddress.pid;
            for (int call = 0; call < kCallsPerCaller; ++call) {
                awaitRestartBefore(call, kCallsPerCaller);
                if (echo(proxy, (t << 16) | call, host) != OK) ++wrong;
                ++callsDone;
            }
        });
    }
    std::thread churn([&] {
        for (int round = 0; round < kChurnRounds; ++round, ++churnDone) {
            awaitRestartBefore(round, kChurnRounds);
            sp<LocalBinder> named = new EchoService();
            sp<LocalBinder> other = new EchoService();
            ServiceHost host;
            // Another thread registers on the host while it starts, as the start flag and the
            // registrar must allow.
            std::atomic<bool> startFailed{false};
            std::thread registering([&] {
                StatusCode status = BAD_VALUE;
                while (!startFailed &&
                       (status = host.registerService(churnName(round % kChurnNames + kChurnNames),
                                                      other)) == BAD_VALUE) {
                    std::this_thread::yield();
                }
                if (status != OK && status != NO_SERVICE_MANAGER && !startFailed) ++wrong;
            });
            StatusCode status = host.start();
            startFailed = status != OK;
            if (status == OK) status = host.registerService(churnName(round % kChurnNames), named);
            registering.join();
            if (status != OK && status != NO_SERVICE_MANAGER) ++wrong;
            ObjectAddress address;
            if (named->peerAddress(&address) != OK) ++wrong;
            sp<IBinder> proxy = new RemoteBinder(address);
            for (int call = 0; call < 10; ++call) {
                if (echo(proxy, round * 100 + call, ::getpid()) != OK) ++wrong;
            }
        }
    });

    // Each restart once the calls and hosts before it are done and every ServiceWatcher is
    // connected again since the last one, so that each watcher sees every restart.
    for (int restart = 1; restart <= kRestarts; ++restart) {
        EXPECT_TRUE(eventually(
            [&] {
                for (const std::atomic<int>& lost : losses) {
                    if (lost < restart - 1) return false;
                }
                return callsDone == kCallers * before(restart, kCallsPerCaller) &&
                       churnDone == before(restart, kChurnRounds) && live == kWatchers;
            },
            30s))
            << "before restart " << restart;
        ++restartsBegun;
        manager.reset();
        std::this_thread::sleep_for(100ms);
        manager = std::make_unique<ManagerThread>();
    }
    for (std::thread& caller : callers) caller.join();
    churn.join();
    finished = true;
    for (std::thread& watcher : watchers) watcher.join();

    std::printf("[ figures ] %d calls, %d changes watched, watchers lost %d/%d times\n",
                callsDone.load(), changes.load(), losses[0].load(), losses[1].load());
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(callsDone.load(), kCallers * kCallsPerCaller);
    EXPECT_GT(changes.load(), 0);
    for (const std::atomic<int>& lost : losses) EXPECT_GE(lost.load(), kRestarts);
    // Both hosts registered their names again on the last service manager.
    sp<IBinder> found;
    EXPECT_EQ(findServiceWithin(String16("local"), 10s, &found), OK);
    EXPECT_EQ(findServiceWithin(String16("remote"), 10s, &found), OK);
    EXPECT_EQ(echo(found, 1, remoteAddress.pid), OK);
    found.clear();
    remote.clear();
    local.reset();
    // A joined thread may linger in /proc for a moment; a leaked one stays.
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before";
}

}  // namespace
}  // namespace kelvo
