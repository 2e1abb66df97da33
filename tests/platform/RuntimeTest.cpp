// The runtime over real sockets, in one process: a service manager on its own thread, a host
// and clients, inside a private network namespace so the fixed address is ours alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/PendingCall.h"
#include "platform/ipc/RemoteBinder.h"
#include "platform/ipc/ServiceManagerClient.h"
#include "platform/ipc/ServiceWatcher.h"
#include "platform/ipc/Socket.h"
#include "platform/ipc/Wire.h"
#include "platform/ipc/host/LocalBinder.h"
#include "platform/ipc/host/ServiceHost.h"
#include "session/Namespaces.h"
#include "tests/platform/RuntimeHarness.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

// Answers code 1 with the caller's pid and uid, code 2 with a reference to its helper object,
// code 3 with a reply past the parcel limit, code 10 with the UTF-8 string it reads, code 11
// with an error of its own, and waits until released on code 4.
class ProbeService : public LocalBinder {
  public:
    explicit ProbeService(sp<LocalBinder> helper)
        : LocalBinder(String16("kelvo.test.IProbe")), helper_(std::move(helper)) {}

    std::atomic<bool> callerLeft_{false};
    std::atomic<bool> waiting_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};

    void release() {
        std::lock_guard lock(lock_);
        released_ = true;
        wake_.notify_all();
    }

  protected:
    StatusCode onTransaction(uint32_t code, const Parcel& data, Parcel& reply, uint32_t) override {
        switch (code) {
            case 1:
                reply.writeInt32(callingIdentity().pid);
                reply.writeInt32(static_cast<int32_t>(callingIdentity().uid));
                return OK;
            case 2:
                return reply.writeStrongBinder(helper_);
            case 3:
                for (size_t i = 0; i <= kMaxParcelBytes / 4; ++i) reply.writeInt32(0);
                return OK;
            case 4: {
                std::unique_lock lock(lock_);
                wake_.wait(lock, [this] { return released_; });
                return reply.appendFrom(data);
            }
            case 5:
                waiting_ = true;
                while (callerIsWaiting()) std::this_thread::sleep_for(10ms);
                callerLeft_ = true;
                return OK;
            case 7:
                throw std::runtime_error("broken on purpose");
            case 8:
                throw std::bad_alloc();
            case 11:
                return reply.setServiceError(7, std::string(2000, 'w'));
            case 10: {
                std::string text;
                StatusCode status = data.readUtf8String(&text);
                return status == OK ? reply.writeUtf8String(text) : status;
            }
            case 6:
                // Takes its time whatever happens around it.
                started_ = true;
                std::this_thread::sleep_for(7s);
                reply.writeInt32(6);
                finished_ = true;
                return OK;
            default:
                return reply.appendFrom(data);
        }
    }

  private:
    sp<LocalBinder> helper_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool released_ = false;
};

class Runtime : public ::testing::Test {
  protected:
    void SetUp() override {
        if (enterNamespaces(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "a private network namespace needs root or user namespaces";
        }
        manager_ = std::make_unique<ManagerThread>();
        threadsWithoutHost_ = threadCount();
        host_ = std::make_unique<ServiceHost>();
        ASSERT_EQ(host_->start(), OK);
        helper_ = new LocalBinder(String16("kelvo.test.IHelper"));
        probe_ = new ProbeService(helper_);
        ASSERT_EQ(host_->registerService(String16("probe"), probe_), OK);
        client_ = defaultServiceManager();
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        if (probe_ != nullptr) probe_->release();
    }

    std::unique_ptr<ManagerThread> manager_;
    size_t threadsWithoutHost_ = 0;
    std::unique_ptr<ServiceHost> host_;
    sp<LocalBinder> helper_;
    sp<ProbeService> probe_;
    sp<ServiceManager> client_;
};

String16 descriptorOf(const sp<IBinder>& object) {
    Parcel data;
    Parcel reply;
    if (object->sendTransaction(DESCRIPTOR_QUERY_CODE, data, reply, 0) != OK) return String16();
    return reply.readString16();
}

TEST_F(Runtime, FoundReferenceReachesTheHost) {
    sp<IBinder> probe = client_->findService(String16("probe"));
    ASSERT_NE(probe, nullptr);
    // Types are checked from this process's first request on: a UTF-16 string where the
    // service reads UTF-8 is refused, not read as other bytes.
    Parcel wrong;
    wrong.writeString16(String16("abc"));
    Parcel answer;
    EXPECT_EQ(probe->sendTransaction(10, wrong, answer, 0), BAD_TYPE);
    EXPECT_EQ(descriptorOf(probe), String16("kelvo.test.IProbe"));
    EXPECT_EQ(client_->findService(String16("absent")), nullptr);

    Parcel data;
    data.writeInt32(42);
    data.writeStrongBinder(nullptr);
    Parcel reply;
    ASSERT_EQ(probe->sendTransaction(9, data, reply, 0), OK);
    ASSERT_EQ(reply.dataSize(), data.dataSize());
    EXPECT_EQ(reply.objectOffsets(), data.objectOffsets());

    ASSERT_EQ(probe->sendTransaction(1, Parcel(), reply, 0), OK);
    int32_t pid = 0;
    int32_t uid = -1;
    ASSERT_EQ(reply.readInt32(&pid), OK);
    ASSERT_EQ(reply.readInt32(&uid), OK);
    EXPECT_EQ(pid, ::getpid());
    EXPECT_EQ(uid, static_cast<int32_t>(::getuid()));
}

// A service's own error reaches a caller that reads it as its code and words, cut to their
// bound, in a reply with no data; a caller from before such errors is told the code as the
// transaction's status, with nothing else in the frame.
TEST_F(Runtime, AServicesOwnErrorIsToldInWordsToThoseWhoReadThem) {
    sp<IBinder> probe = client_->findService(String16("probe"));
    ASSERT_NE(probe, nullptr);
    Parcel reply;
    ASSERT_EQ(probe->sendTransaction(11, Parcel(), reply, 0), SERVICE_ERROR);
    ASSERT_NE(reply.serviceError(), nullptr);
    EXPECT_EQ(reply.serviceError()->code, 7);
    EXPECT_EQ(reply.serviceError()->message, std::string(kMaxErrorMessage, 'w'));
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(probe->sendTransaction(1, Parcel(), reply, FrameHeader::kErrorsRead), BAD_VALUE);

    ObjectAddress address;
    ASSERT_EQ(probe->peerAddress(&address), OK);
    UniqueFd fd(connectAbstract(address.socketName));
    ASSERT_TRUE(fd.valid());
    FrameHeader request;
    request.codeOrStatus = 11;
    request.hostToken = address.hostToken;
    request.target = address.objectId;
    FrameHeader answer;
    Parcel body;
    ASSERT_EQ(writeFrame(fd.get(), request, Parcel(), deadlineAfter(2s)), OK);
    ASSERT_EQ(readFrame(fd.get(), &answer, &body, deadlineAfter(2s)), OK);
    EXPECT_EQ(static_cast<StatusCode>(answer.codeOrStatus), 7);
    EXPECT_EQ(answer.bodySize(), 0u);
}

// Sockets in this network namespace bound to name: the listener and every connection that
// it accepted.
size_t socketsNamed(const std::string& name) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    size_t count = 0;
    while (std::getline(table, line)) {
        if (line.size() > name.size() + 1 &&
            line.compare(line.size() - name.size() - 1, std::string::npos, "@" + name) == 0) {
            ++count;
        }
    }
    return count;
}

TEST_F(Runtime, ReferencesToOneHostShareItsConnection) {
    ObjectAddress address;
    ASSERT_EQ(client_->findService(String16("probe"))->peerAddress(&address), OK);
    const std::string host = address.socketName;
    std::vector<sp<IBinder>> held;
    for (int round = 0; round < 5; ++round) {
        // A fresh reference each time, to the object and to another one of the same host.
        sp<IBinder> probe = client_->findService(String16("probe"));
        EXPECT_EQ(descriptorOf(probe), String16("kelvo.test.IProbe"));
        Parcel reply;
        ASSERT_EQ(probe->sendTransaction(2, Parcel(), reply, 0), OK);
        sp<IBinder> helper;
        ASSERT_EQ(reply.readStrongBinder(&helper), OK);
        EXPECT_EQ(descriptorOf(helper), String16("kelvo.test.IHelper"));
        held.insert(held.end(), {probe, helper});
    }
    // The listener, one connection accepted for all ten references' transactions, and one on
    // which this process holds the helper it was handed.
    EXPECT_EQ(socketsNamed(host), 3u);
    // Let go of every one: the process holds nothing there, and the connection for
    // transactions stays for the next look-up.
    held.clear();
    EXPECT_EQ(descriptorOf(client_->findService(String16("probe"))), String16("kelvo.test.IProbe"));
    EXPECT_TRUE(eventually([&] { return socketsNamed(host) == 2u; }));
}

// What threads may share, shared: a service manager client and a proxy.
TEST_F(Runtime, ThreadsSharingAClientOrAProxyLoseNothing) {
    // Names registered from eight threads through one client all live as long as the client.
    for (int round = 0; round < 5; ++round) {
        sp<ServiceManager> shared = defaultServiceManager();
        ASSERT_NE(shared, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&shared, this, round, i] {
                sp<LocalBinder> object = new LocalBinder(String16("kelvo.test.IT"));
                ASSERT_EQ(host_->publish(object), OK);
                std::string name = "t" + std::to_string(round) + "." + std::to_string(i);
                EXPECT_EQ(shared->registerService(String16(name.c_str()), object), OK);
            });
        }
        for (std::thread& thread : threads) thread.join();
        Vector<String16> names;
        ASSERT_EQ(client_->listRegisteredNames(&names), OK);
        EXPECT_EQ(names.size(), 9u);  // probe, and this round's eight
    }

    // 256 threads calling one object at once: every call answered, none refused or dead.
    sp<IBinder> probe = client_->findService(String16("probe"));
    ASSERT_NE(probe, nullptr);
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 256; ++i) {
        callers.emplace_back([&probe, &answered, i] {
            for (int call = 0; call < 4; ++call) {
                Parcel data;
                data.writeInt32(i);
                Parcel reply;
                int32_t value = -1;
                if (probe->sendTransaction(9, data, reply, 0) == OK &&
                    reply.readInt32(&value) == OK && value == i) {
                    ++answered;
                }
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(answered.load(), 256 * 4);

    // Four threads sharing a client while the service manager goes: each gets an answer or
    // the news that it is lost, and nothing else.
    sp<ServiceManager> shared = defaultServiceManager();
    std::atomic<bool> going{true};
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i) {
        askers.emplace_back([&shared, &going] {
            while (going) {
                sp<IBinder> found;
                StatusCode status = shared->lookUpService(String16("probe"), &found);
                EXPECT_TRUE(status == OK || status == DEAD_OBJECT || status == NO_SERVICE_MANAGER)
                    << statusToString(status);
                if (status != OK) return;
            }
        });
    }
    std::this_thread::sleep_for(50ms);
    manager_.reset();
    going = false;
    for (std::thread& asker : askers) asker.join();
}

// Calls started from one thread travel at once on one connection, and each ends in its own
// way: answered while one started before them still waits in the service, at its own
// deadline, canceled, or with the service's words; each callback is called once.
TEST_F(Runtime, ManyCallsFromOneThreadAreInFlightAtOnceAndEachEndsOnItsOwn) {
    sp<IBinder> probe = client_->findService(String16("probe"));
    ASSERT_NE(probe, nullptr);
    Parcel held;
    held.writeInt32(-4);
    std::shared_ptr<PendingCall> first = probe->startTransaction(4, held, 0, 10s);
    std::atomic<int> ended{0};
    std::vector<std::shared_ptr<PendingCall>> echoes;
    for (int i = 0; i < 12; ++i) {
        Parcel data;
        data.writeInt32(i);
        echoes.push_back(
            probe->startTransaction(9, data, 0, 10s, [&ended, i](StatusCode status, Parcel& reply) {
                int32_t value = -1;
                if (status == OK && reply.readInt32(&value) == OK && value == i) ++ended;
            }));
    }
    std::shared_ptr<PendingCall> late = probe->startTransaction(4, Parcel(), 0, 100ms);
    std::atomic<int> canceledCalls{0};
    std::shared_ptr<PendingCall> dropped =
        probe->startTransaction(4, Parcel(), 0, 10s, [&](StatusCode status, Parcel&) {
            if (status == CANCELED) ++canceledCalls;
        });
    std::shared_ptr<PendingCall> failing = probe->startTransaction(11, Parcel(), 0, 10s);
    for (auto& echo : echoes) EXPECT_EQ(echo->wait(), OK);
    EXPECT_EQ(ended.load(), 12);
    EXPECT_FALSE(first->isDone());
    EXPECT_EQ(late->wait(), TIMED_OUT);
    EXPECT_TRUE(dropped->cancel());
    EXPECT_FALSE(dropped->cancel());
    EXPECT_EQ(dropped->wait(), CANCELED);
    EXPECT_EQ(canceledCalls.load(), 1);
    ASSERT_EQ(failing->wait(), SERVICE_ERROR);
    ASSERT_NE(failing->reply().serviceError(), nullptr);
    EXPECT_EQ(failing->reply().serviceError()->code, 7);

    probe_->release();
    ASSERT_EQ(first->wait(), OK);
    int32_t value = 0;
    EXPECT_EQ(first->reply().readInt32(&value), OK);
    EXPECT_EQ(value, -4);
    EXPECT_FALSE(first->complete(BAD_VALUE, Parcel()));  // done once
}

// A pipe's end and a region go to a service and come back in its reply, waiting or not, each
// as a descriptor of the receiver's own: the pipe written on one side is read on the other, the
// region's bytes are the writer's, and nothing stays open once the parcels are gone.
TEST_F(Runtime, DescriptorsAndRegionsTravelBothWaysAndNothingStaysOpen) {
    sp<IBinder> probe = client_->findService(String16("probe"));
    ASSERT_NE(probe, nullptr);
    // The connections both kinds of call keep are made first.
    Parcel none;
    ASSERT_EQ(probe->sendTransaction(9, Parcel(), none, 0), OK);
    ASSERT_EQ(probe->startTransaction(9, Parcel(), 0, 10s)->wait(), OK);
    const size_t open = openDescriptors();
    {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        UniqueFd readEnd(ends[0]);
        UniqueFd writeEnd(ends[1]);
        constexpr size_t kSize = 3 << 20;
        Result<SharedRegion> made = SharedRegion::create(kSize);
        ASSERT_EQ(made.status, OK);
        for (size_t i = 0; i < kSize; ++i) made.value.writable()[i] = static_cast<uint8_t>(i / 7);
        Parcel data;
        ASSERT_EQ(data.writeFileDescriptor(readEnd.get()), OK);
        ASSERT_EQ(data.writeRegion(made.value), OK);
        for (bool waiting : {true, false}) {
            Parcel reply;
            if (waiting) {
                ASSERT_EQ(probe->sendTransaction(9, data, reply, 0), OK);
            } else {
                std::shared_ptr<PendingCall> call = probe->startTransaction(9, data, 0, 10s);
                ASSERT_EQ(call->wait(), OK);
                reply = call->reply();
            }
            UniqueFd echoed;
            ASSERT_EQ(reply.readFileDescriptor(&echoed), OK);
            EXPECT_NE(echoed.get(), readEnd.get());
            char byte = waiting ? 'w' : 'a';
            ASSERT_EQ(::write(writeEnd.get(), &byte, 1), 1);
            char got = 0;
            ASSERT_EQ(::read(echoed.get(), &got, 1), 1);
            EXPECT_EQ(got, byte);
            SharedRegion region;
            ASSERT_EQ(reply.readRegion(&region), OK);
            ASSERT_EQ(region.size(), kSize);
            EXPECT_EQ(std::memcmp(region.data(), made.value.data(), kSize), 0);
        }
    }
    EXPECT_TRUE(eventually([&] { return openDescriptors() == open; }));
}

TEST_F(Runtime, ReferencesTravelInsideParcels) {
    sp<IBinder> probe = client_->findService(String16("probe"));
    Parcel reply;
    ASSERT_EQ(probe->sendTransaction(2, Parcel(), reply, 0), OK);
    sp<IBinder> helper;
    ASSERT_EQ(reply.readStrongBinder(&helper), OK);
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(descriptorOf(helper), String16("kelvo.test.IHelper"));
}

TEST_F(Runtime, ListingIsSortedAndNamesAreOwned) {
    ServiceHost other;
    ASSERT_EQ(other.start(), OK);
    sp<LocalBinder> object = new LocalBinder(String16("kelvo.test.IOther"));
    EXPECT_EQ(other.registerService(String16("probe"), object), ALREADY_EXISTS);
    ASSERT_EQ(other.registerService(String16("alpha"), object), OK);
    EXPECT_EQ(other.registerService(String16(), object), BAD_VALUE);

    Vector<String16> names = client_->listServiceNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], String16("alpha"));
    EXPECT_EQ(names[1], String16("probe"));
}

TEST_F(Runtime, NamesGoWithTheirHost) {
    sp<IBinder> probe = client_->findService(String16("probe"));
    ASSERT_EQ(descriptorOf(probe), String16("kelvo.test.IProbe"));
    probe_->release();
    host_.reset();
    EXPECT_TRUE(eventually([&] { return client_->findService(String16("probe")) == nullptr; }));
    Parcel reply;
    auto started = Clock::now();
    EXPECT_EQ(probe->sendTransaction(9, Parcel(), reply, 0), DEAD_OBJECT);
    EXPECT_LT(Clock::now() - started, 1s);
}

// A reference to an object of this process, as the service manager takes it from us.
sp<IBinder> ownObject(uint64_t token, uint32_t object) {
    return new RemoteBinder(
        ObjectAddress{hostSocketName(::getpid(), token), token, object, ::getpid(), ::geteuid()});
}

TEST_F(Runtime, ANameIsGoneForEveryRequestThatFollowsItsRegistrantsGoing) {
    // The finder's last request was just answered when the registrant closes, and its next
    // one comes at once: the hang-up is handled first, whatever order the loop sees them in.
    sp<ServiceManagerClient> finder = new ServiceManagerClient();
    ASSERT_EQ(finder->connect(), OK);
    for (int round = 0; round < 200; ++round) {
        sp<ServiceManagerClient> registrant = new ServiceManagerClient();
        ASSERT_EQ(registrant->registerService(String16("d1"), ownObject(7, 1)), OK);
        sp<IBinder> found;
        ASSERT_EQ(finder->lookUpService(String16("d1"), &found), OK);
        ASSERT_NE(found, nullptr);
        registrant = nullptr;
        ASSERT_EQ(finder->lookUpService(String16("d1"), &found), OK);
        ASSERT_EQ(found, nullptr) << "in round " << round;
    }
}

TEST_F(Runtime, HostRegistersAgainAfterManagerRestartAndWhatNoneTookOnceOneComes) {
    manager_.reset();
    EXPECT_EQ(defaultServiceManager(), nullptr);
    // A host that starts while there is none keeps its name for the next.
    ServiceHost late;
    ASSERT_EQ(late.start(), OK);
    EXPECT_EQ(late.registerService(String16("late"), new LocalBinder(String16("kelvo.test.IL"))),
              NO_SERVICE_MANAGER);
    manager_ = std::make_unique<ManagerThread>();
    client_ = defaultServiceManager();
    ASSERT_NE(client_, nullptr);
    auto started = Clock::now();
    ASSERT_TRUE(eventually([&] {
        return client_->findService(String16("probe")) != nullptr &&
               client_->findService(String16("late")) != nullptr;
    }));
    std::printf(
        "[ figures ] both names back %lld ms after the service manager started\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
    EXPECT_LT(Clock::now() - started, 1500ms);
}

TEST_F(Runtime, AProblemReporterMayCallBackIntoItsHost) {
    // Two hosts claim one name while no service manager runs; when one comes, the loser is
    // told, and its reporter registers another name through the same host.
    ServiceHost rival;
    ASSERT_EQ(rival.start(), OK);
    std::mutex lock;
    std::vector<StatusCode> reentered;
    auto reporterFor = [&](ServiceHost& host, const char* other) {
        return [&host, other, &lock, &reentered](const String16&, StatusCode status) {
            EXPECT_EQ(status, ALREADY_EXISTS);
            StatusCode again =
                host.registerService(String16(other), new LocalBinder(String16("kelvo.test.I")));
            std::lock_guard guard(lock);
            reentered.push_back(again);
        };
    };
    host_->setProblemReporter(reporterFor(*host_, "other-a"));
    rival.setProblemReporter(reporterFor(rival, "other-b"));
    manager_.reset();
    EXPECT_EQ(rival.registerService(String16("probe"), new LocalBinder(String16("kelvo.test.I"))),
              NO_SERVICE_MANAGER);
    manager_ = std::make_unique<ManagerThread>();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return !reentered.empty();
    }));
    std::lock_guard guard(lock);
    EXPECT_EQ(reentered, std::vector<StatusCode>{OK});
}

TEST_F(Runtime, DestroyingAHostWhileTheServiceManagerIsFrozenReturnsPromptly) {
    manager_.reset();
    // Listens and never answers: the host's registrar is soon waiting on it.
    UniqueFd frozen(listenAbstract(kServiceManagerSocket));
    ASSERT_TRUE(frozen.valid());
    std::this_thread::sleep_for(400ms);
    probe_->release();
    auto started = Clock::now();
    host_.reset();
    EXPECT_LT(Clock::now() - started, 1s);
}

TEST_F(Runtime, AThrowingServiceFailsOnlyItsOwnTransaction) {
    sp<IBinder> probe = client_->findService(String16("probe"));
    ASSERT_NE(probe, nullptr);
    Parcel data;
    data.writeInt32(5);
    for (auto [code, status] : {std::pair{7u, SERVICE_EXCEPTION}, std::pair{8u, NO_MEMORY}}) {
        Parcel reply;
        EXPECT_EQ(probe->sendTransaction(code, data, reply, 0), status);
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    Parcel reply;
    ASSERT_EQ(probe->sendTransaction(9, data, reply, 0), OK);
    int32_t value = 0;
    EXPECT_EQ(reply.readInt32(&value), OK);
    EXPECT_EQ(value, 5);
}

TEST_F(Runtime, SlowServiceTimesOutWithoutStaleReplies) {
    sp<IBinder> probe = client_->findService(String16("probe"));
    Parcel data;
    data.writeInt32(1);
    Parcel reply;
    reply.writeInt32(99);
    EXPECT_EQ(probe->sendTransactionWithin(4, data, reply, 0, 0ms), TIMED_OUT);  // not sent
    EXPECT_EQ(probe->sendTransactionWithin(4, data, reply, 0, 200ms), TIMED_OUT);
    EXPECT_EQ(reply.dataSize(), 0u);

    probe_->release();  // the late reply goes to a closed connection
    Parcel second;
    second.writeInt32(2);
    ASSERT_EQ(probe->sendTransaction(9, second, reply, 0), OK);
    int32_t value = 0;
    ASSERT_EQ(reply.readInt32(&value), OK);
    EXPECT_EQ(value, 2);
}

// A wait too long for the clock is no limit, and one too short still hears a live service
// manager once.
TEST_F(Runtime, WaitsAtTheirEdgesNeitherOverflowNorGoUnanswered) {
    sp<IBinder> probe = client_->findService(String16("probe"));
    ASSERT_NE(probe, nullptr);
    using Years = std::chrono::duration<int64_t, std::ratio<31'556'952>>;
    for (std::chrono::milliseconds wait :
         {std::chrono::milliseconds::max(), std::chrono::milliseconds(Years(300))}) {
        Parcel data;
        data.writeInt32(7);
        Parcel reply;
        EXPECT_EQ(probe->sendTransactionWithin(9, data, reply, 0, wait), OK);
        EXPECT_EQ(reply.dataSize(), data.dataSize());
    }
    for (std::chrono::milliseconds wait : {0ms, 1ms, std::chrono::milliseconds::max()}) {
        SCOPED_TRACE(wait.count());
        sp<IBinder> found;
        EXPECT_EQ(findServiceWithin(String16("probe"), wait, &found), OK);
        EXPECT_NE(found, nullptr);
    }
    sp<IBinder> absent;
    EXPECT_EQ(findServiceWithin(String16("absent"), 0ms, &absent), TIMED_OUT);
    EXPECT_EQ(findServiceWithin(String16("absent"), 1ms, &absent), TIMED_OUT);
}

TEST_F(Runtime, ServiceLearnsThatItsCallerGaveUp) {
    sp<IBinder> probe = client_->findService(String16("probe"));
    Parcel reply;
    EXPECT_EQ(probe->sendTransactionWithin(5, Parcel(), reply, 0, 100ms), TIMED_OUT);
    EXPECT_TRUE(eventually([&] { return probe_->callerLeft_.load(); }));
}

TEST_F(Runtime, OversizedParcelsAreRefused) {
    sp<IBinder> probe = client_->findService(String16("probe"));
    Parcel data;
    while (data.writeInt32(0) == OK) {
    }
    Parcel reply;
    EXPECT_EQ(probe->sendTransaction(9, data, reply, 0), TOO_LARGE);
    EXPECT_EQ(probe->sendTransaction(3, Parcel(), reply, 0), TOO_LARGE);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(descriptorOf(probe), String16("kelvo.test.IProbe"));  // still connected
}

TEST_F(Runtime, DestroyingAHostWaitsForTheServiceAndLeavesNoThread) {
    sp<IBinder> probe = client_->findService(String16("probe"));
    ASSERT_NE(probe, nullptr);
    StatusCode status = OK;
    int32_t answer = 0;
    std::thread caller([&] {
        Parcel reply;
        status = probe->sendTransaction(6, Parcel(), reply, 0);
        reply.readInt32(&answer);
    });
    ASSERT_TRUE(eventually([&] { return probe_->started_.load(); }));
    auto started = Clock::now();
    host_.reset();  // while the service sleeps on one of the host's threads
    std::printf(
        "[ figures ] host destroyed during a 7-second transaction: %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
    EXPECT_TRUE(probe_->finished_.load());
    caller.join();
    // The transaction was let finish, and its caller still had its answer.
    EXPECT_EQ(status, OK);
    EXPECT_EQ(answer, 6);
    EXPECT_EQ(threadCount(), threadsWithoutHost_);
}

TEST_F(Runtime, AStoppingHostTellsItsServicesThatNobodyWaits) {
    sp<IBinder> probe = client_->findService(String16("probe"));
    std::thread caller([&] {
        Parcel reply;
        probe->sendTransaction(5, Parcel(), reply, 0);
    });
    ASSERT_TRUE(eventually([&] { return probe_->waiting_.load(); }));
    auto started = Clock::now();
    host_.reset();
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_TRUE(probe_->callerLeft_.load());
    caller.join();
}

// A peer that listens on a host's name in this process, and answers every transaction with
// the reply frame it was given.
class FakeHost {
  public:
    // late: bytes sent on the same connection once the reply has had time to be read.
    FakeHost(const std::string& name, std::vector<uint8_t> reply, std::vector<uint8_t> late = {})
        : listener_(listenAbstract(name)), reply_(std::move(reply)), late_(std::move(late)) {
        thread_ = std::thread([this] {
            UniqueFd peer(::accept4(waitForPeer(), nullptr, nullptr, SOCK_CLOEXEC));
            FrameHeader header;
            Parcel data;
            if (readFrame(peer.get(), &header, &data, Clock::now() + 2s) != OK) return;
            ++transactions_;
            sendAll(peer.get(), reply_.data(), reply_.size(), Clock::now() + 2s);
            if (!late_.empty()) {
                std::this_thread::sleep_for(100ms);
                sendAll(peer.get(), late_.data(), late_.size(), Clock::now() + 2s);
                lateSent_ = true;
            }
            // The caller may keep the connection for later; it is held until the test ends.
            while (!stopping_) {
                pollfd entry{peer.get(), POLLIN, 0};
                if (::poll(&entry, 1, 20) > 0) break;
            }
        });
    }
    ~FakeHost() {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    int transactions() const { return transactions_; }
    bool lateSent() const { return lateSent_; }

  private:
    int waitForPeer() {
        pollfd entry{listener_.get(), POLLIN, 0};
        ::poll(&entry, 1, 3000);
        return listener_.get();
    }

    UniqueFd listener_;
    std::vector<uint8_t> reply_;
    std::vector<uint8_t> late_;
    std::atomic<int> transactions_{0};
    std::atomic<bool> lateSent_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

TEST_F(Runtime, AFailedTransactionHasAnEmptyReplyWhateverThePeerSent) {
    const uint64_t token = 0x1234;
    const std::string name = hostSocketName(::getpid(), token);
    Parcel body;
    body.writeInt32(42);
    FrameHeader answer;
    answer.kind = FrameKind::Reply;
    answer.codeOrStatus = static_cast<uint32_t>(FAILED_TRANSACTION);
    FakeHost host(name, encodeFrame(answer, body));
    sp<IBinder> proxy = new RemoteBinder(ObjectAddress{name, token, 1, ::getpid(), ::geteuid()});
    Parcel reply;
    reply.writeInt32(1);
    EXPECT_EQ(proxy->sendTransaction(1, Parcel(), reply, 0), FAILED_TRANSACTION);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(host.transactions(), 1);
}

// Bytes that follow an answer, here a second answer, are never read as the answer to a later
// transaction: whether they come with the first answer or after it.
TEST_F(Runtime, BytesPastAnAnswerAreNeverTheNextAnswer) {
    FrameHeader answer;
    answer.kind = FrameKind::Reply;
    answer.codeOrStatus = static_cast<uint32_t>(OK);
    Parcel one;
    one.writeInt32(1);
    Parcel two;
    two.writeInt32(2);
    const std::vector<uint8_t> first = encodeFrame(answer, one);
    const std::vector<uint8_t> second = encodeFrame(answer, two);

    {
        SCOPED_TRACE("with the answer");
        const uint64_t token = 0x4321;
        const std::string name = hostSocketName(::getpid(), token);
        std::vector<uint8_t> both = first;
        both.insert(both.end(), second.begin(), second.end());
        FakeHost host(name, both);
        sp<IBinder> proxy =
            new RemoteBinder(ObjectAddress{name, token, 1, ::getpid(), ::geteuid()});
        Parcel reply;
        EXPECT_EQ(proxy->sendTransaction(1, Parcel(), reply, 0), BAD_MESSAGE);
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    {
        SCOPED_TRACE("after the answer");
        const uint64_t token = 0x4322;
        const std::string name = hostSocketName(::getpid(), token);
        FakeHost host(name, first, second);
        sp<RemoteBinder> proxy =
            new RemoteBinder(ObjectAddress{name, token, 1, ::getpid(), ::geteuid()});
        proxy->setTimeout(300ms);
        Parcel reply;
        ASSERT_EQ(proxy->sendTransaction(1, Parcel(), reply, 0), OK);
        int32_t value = 0;
        EXPECT_EQ(reply.readInt32(&value), OK);
        EXPECT_EQ(value, 1);
        ASSERT_TRUE(eventually([&] { return host.lateSent(); }));
        // The fake host answers one request only, so an honest second transaction gets no
        // answer at all.
        Parcel again;
        EXPECT_NE(proxy->sendTransaction(1, Parcel(), again, 0), OK);
        EXPECT_EQ(again.dataSize(), 0u);
    }
}

// A transaction's deadline covers connecting: a host whose queue of pending connections is
// full is waited for no longer than the transaction may take.
TEST_F(Runtime, ConnectingToABusyHostKeepsToTheTransactionsDeadline) {
    const uint64_t token = 0x4323;
    const std::string name = hostSocketName(::getpid(), token);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);  // never accepts
    std::vector<UniqueFd> queued;
    for (int i = 0; i < 4; ++i) {
        int fd = connectAbstract(name, Clock::now() + 100ms);
        if (fd < 0) break;
        queued.emplace_back(fd);
    }
    ASSERT_EQ(connectAbstract(name, Clock::now() + 100ms), -ETIMEDOUT);  // the queue is full

    sp<RemoteBinder> proxy =
        new RemoteBinder(ObjectAddress{name, token, 1, ::getpid(), ::geteuid()});
    proxy->setTimeout(300ms);
    Parcel reply;
    auto started = Clock::now();
    EXPECT_NE(proxy->sendTransaction(1, Parcel(), reply, 0), OK);
    EXPECT_LT(Clock::now() - started, kConnectTimeout);
}

// A host closes an idle connection to make room, and may do so just as a request arrives on
// it, unread. The client, which took that connection from its idle ones, sends the request
// again on a new connection, once, and the caller sees only the answer.
TEST_F(Runtime, ARequestOnAnIdleConnectionTheHostClosedIsSentAgainOnANewOne) {
    const uint64_t token = 0x4324;
    const std::string name = hostSocketName(::getpid(), token);
    UniqueFd listener(listenAbstract(name));
    ASSERT_TRUE(listener.valid());
    auto answer = [](int32_t value) {
        FrameHeader header;
        header.kind = FrameKind::Reply;
        header.codeOrStatus = static_cast<uint32_t>(OK);
        Parcel body;
        body.writeInt32(value);
        return encodeFrame(header, body);
    };
    auto accept = [&] {
        pollfd entry{listener.get(), POLLIN, 0};
        ::poll(&entry, 1, 3000);
        return UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    };
    std::atomic<int> served{0};
    std::atomic<bool> closedUnread{false};
    std::thread host([&] {
        UniqueFd first = accept();
        FrameHeader header;
        Parcel data;
        if (readFrame(first.get(), &header, &data, Clock::now() + 2s) != OK) return;
        std::vector<uint8_t> one = answer(1);
        sendAll(first.get(), one.data(), one.size(), Clock::now() + 2s);
        ++served;
        // The next request comes on the same connection: it is closed with the request unread.
        pollfd entry{first.get(), POLLIN, 0};
        if (::poll(&entry, 1, 3000) != 1) return;
        first.reset();
        closedUnread = true;
        UniqueFd second = accept();
        if (readFrame(second.get(), &header, &data, Clock::now() + 2s) != OK) return;
        std::vector<uint8_t> two = answer(2);
        sendAll(second.get(), two.data(), two.size(), Clock::now() + 2s);
        ++served;
    });

    sp<RemoteBinder> proxy =
        new RemoteBinder(ObjectAddress{name, token, 1, ::getpid(), ::geteuid()});
    proxy->setTimeout(2s);
    int32_t value = 0;
    Parcel reply;
    ASSERT_EQ(proxy->sendTransaction(1, Parcel(), reply, 0), OK);
    EXPECT_EQ(reply.readInt32(&value), OK);
    EXPECT_EQ(value, 1);
    Parcel again;
    EXPECT_EQ(proxy->sendTransaction(1, Parcel(), again, 0), OK);
    EXPECT_EQ(again.readInt32(&value), OK);
    EXPECT_EQ(value, 2);
    host.join();
    EXPECT_TRUE(closedUnread.load());
    EXPECT_EQ(served.load(), 2);
}

// A caller sends its type table from the first request on to a host whose token bears the
// mark of one that reads tables, and otherwise asks for a table until it learns whether the
// host reads them, and sends its own only to a host that has sent one: a host from before type
// tables never gets a table, which it would refuse, and after it has answered the descriptor
// query no flag bit either. An echo of data that came without a table says nothing either way.
// A host from before them whose random token bears the mark drops the first table, and is sent
// the request again without one.
TEST_F(Runtime, ACallerSendsItsTypeTableToAHostThatReadsThem) {
    struct Case {
        const char* what;
        uint64_t token;
        bool readsTables;
    };
    const Case cases[] = {
        {"a host that reads tables", 0x4401, true},
        {"a host from before them", 0x4402, false},
        {"a host whose token says that it reads them", markedToken(0x4403), true},
        {"a host from before them with the mark by chance", markedToken(0x4404), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool marked = tokenSaysTablesRead(c.token);
        const std::string name = hostSocketName(::getpid(), c.token);
        UniqueFd listener(listenAbstract(name));
        ASSERT_TRUE(listener.valid());
        std::vector<FrameHeader> seen;
        std::thread host([&] {
            pollfd entry{listener.get(), POLLIN, 0};
            while (::poll(&entry, 1, seen.empty() ? 3000 : 300) == 1) {
                UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                FrameHeader header;
                Parcel data;
                while (readFrame(peer.get(), &header, &data, Clock::now() + 2s) == OK) {
                    seen.push_back(header);
                    if (!c.readsTables && header.typeCount > 0) break;  // malformed to it
                    FrameHeader answer;
                    answer.kind = FrameKind::Reply;
                    answer.withTypes = c.readsTables && header.wantsTypes();
                    Parcel descriptor;
                    descriptor.writeString16(String16("kelvo.test.IEcho"));
                    std::vector<uint8_t> frame = encodeFrame(
                        answer, header.codeOrStatus == DESCRIPTOR_QUERY_CODE ? descriptor : data);
                    sendAll(peer.get(), frame.data(), frame.size(), Clock::now() + 2s);
                }
            }
        });
        {
            sp<RemoteBinder> proxy =
                new RemoteBinder(ObjectAddress{name, c.token, 1, ::getpid(), ::geteuid()});
            Parcel data;
            data.writeInt32(5);
            Parcel reply;
            ASSERT_EQ(proxy->sendTransaction(1, data, reply, 0), OK);
            EXPECT_EQ(reply.hasTypeTable(), marked && c.readsTables);
            ASSERT_EQ(proxy->sendTransaction(DESCRIPTOR_QUERY_CODE, Parcel(), reply, 0), OK);
            ASSERT_EQ(proxy->sendTransaction(1, data, reply, 0), OK);
            EXPECT_EQ(reply.hasTypeTable(), c.readsTables);
            EXPECT_EQ(proxy->sendTransaction(1, data, reply, FrameHeader::kTypesWanted), BAD_VALUE);
            proxy->abort();
        }
        host.join();
        if (marked && !c.readsTables) {  // the dropped table, then as to a host known to be old
            ASSERT_EQ(seen.size(), 4u);
            EXPECT_EQ(seen[0].typeCount, 1u);
            for (size_t i = 1; i < 4; ++i) EXPECT_EQ(seen[i].flags | seen[i].typeCount, 0u) << i;
        } else {
            // A marked host is also told that its caller reads a service's error in words.
            const uint32_t asked =
                FrameHeader::kTypesWanted | (marked ? FrameHeader::kErrorsRead : 0);
            ASSERT_EQ(seen.size(), 3u);
            for (size_t i = 0; i < 2; ++i) EXPECT_EQ(seen[i].flags, asked);
            EXPECT_EQ(seen[0].typeCount, marked ? 1u : 0u);
            EXPECT_EQ(seen[1].typeCount, 0u);  // the descriptor query has no data
            EXPECT_EQ(seen[2].flags, c.readsTables ? asked : 0u);
            EXPECT_EQ(seen[2].typeCount, c.readsTables ? 1u : 0u);
        }
    }
}

TEST_F(Runtime, AProxyTalksOnlyToTheProcessItsAddressNames) {
    const uint64_t token = 0x5678;
    const std::string name = hostSocketName(::getpid(), token);
    FakeHost host(name, {});
    // The listener is this process, but the address says another one serves the object.
    sp<IBinder> proxy =
        new RemoteBinder(ObjectAddress{name, token, 1, ::getpid() + 1, ::geteuid()});
    Parcel reply;
    EXPECT_EQ(proxy->sendTransaction(1, Parcel(), reply, 0), DEAD_OBJECT);
    EXPECT_EQ(host.transactions(), 0);
}

}  // namespace
}  // namespace kelvo
