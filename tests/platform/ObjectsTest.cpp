// Objects passed by reference across processes: held while some process holds them, freed
// once none does, and their deaths told to those who watch them. The service manager runs on
// a thread of the test; other processes are forked while the test is still one thread, before
// the manager starts, so that a child starts its own threads in a process that had only one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ipc/ListenerSet.h"
#include "platform/ipc/RemoteBinder.h"
#include "platform/ipc/ServiceWatcher.h"
#include "platform/ipc/Wire.h"
#include "platform/ipc/host/LocalBinder.h"
#include "platform/ipc/host/ObjectTable.h"
#include "platform/ipc/host/ServiceHost.h"
#include "session/Namespaces.h"
#include "tests/platform/RuntimeHarness.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

std::atomic<int> gLiveListeners{0};
std::atomic<int> gLiveSessions{0};
std::atomic<int> gSessionsGone{0};

class Listener : public LocalBinder {
  public:
    Listener() : LocalBinder(String16("kelvo.test.IListener")) { ++gLiveListeners; }
    ~Listener() override { --gLiveListeners; }
};

// Handed out, kept by nobody in its host: it lives while a peer holds it.
class Session : public LocalBinder {
  public:
    Session() : LocalBinder(String16("kelvo.test.ISession")) { ++gLiveSessions; }
    ~Session() override { --gLiveSessions; }
    void onPeersGone() override { ++gSessionsGone; }

  protected:
    StatusCode onTransaction(uint32_t, const Parcel&, Parcel& reply, uint32_t) override {
        return reply.writeInt32(::getpid());
    }
};

enum : uint32_t {
    kSubscribe = 1,
    kUnsubscribe,
    kCount,
    kOpenSession,
    kCallFirst,
    kKeep,
    kCallKept
};

// Keeps the listeners it is given, as a service does, and hands out sessions.
class Store : public LocalBinder {
  public:
    Store() : LocalBinder(String16("kelvo.test.IStore")) {}

  protected:
    StatusCode onTransaction(uint32_t code, const Parcel& data, Parcel& reply, uint32_t) override {
        sp<IBinder> listener;
        switch (code) {
            case kSubscribe:
                if (data.readStrongBinder(&listener) != OK) return BAD_VALUE;
                return listeners_.add(listener);
            case kUnsubscribe:
                if (data.readStrongBinder(&listener) != OK) return BAD_VALUE;
                return listeners_.remove(listener) ? OK : BAD_VALUE;
            case kCount:
                return reply.writeInt32(static_cast<int32_t>(listeners_.size()));
            case kOpenSession:
                return reply.writeStrongBinder(sp<IBinder>(new Session()));
            case kCallFirst: {
                std::vector<sp<IBinder>> all = listeners_.snapshot();
                if (all.empty()) return DEAD_OBJECT;
                Parcel none;
                Parcel answer;
                return all[0]->sendTransaction(1, none, answer, 0);
            }
            case kKeep:  // a plain hold, with no death watcher
                if (data.readStrongBinder(&listener) != OK) return BAD_VALUE;
                kept_.push_back(listener);
                return OK;
            case kCallKept: {
                if (kept_.empty()) return DEAD_OBJECT;
                Parcel none;
                Parcel answer;
                return kept_[0]->sendTransaction(1, none, answer, 0);
            }
            default:
                return UNKNOWN_CODE;
        }
    }

  private:
    ListenerSet listeners_;
    std::vector<sp<IBinder>> kept_;  // a worker at a time, in these tests
};

StatusCode call(const sp<IBinder>& object, uint32_t code, const sp<IBinder>& argument,
                Parcel* reply) {
    Parcel data;
    if (argument != nullptr) data.writeStrongBinder(argument);
    return object->sendTransaction(code, data, *reply, 0);
}

int32_t countOf(const sp<IBinder>& store) {
    Parcel reply;
    int32_t count = -1;
    if (call(store, kCount, nullptr, &reply) != OK || reply.readInt32(&count) != OK) return -1;
    return count;
}

class Objects : public ::testing::Test {
  protected:
    void SetUp() override {
        if (enterNamespaces(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "a private network namespace needs root or user namespaces";
        }
    }
    void startManager() { manager_ = std::make_unique<ManagerThread>(); }
    // The service manager, and host serving a Store as "store".
    void serveStore(ServiceHost& host) {
        startManager();
        ASSERT_EQ(host.start(), OK);
        ASSERT_EQ(host.registerService(String16("store"), new Store()), OK);
    }
    // A child that subscribes a listener of its own to "store", says so, and waits.
    pid_t forkSubscriber(int ready[2]) {
        pid_t child = ::fork();
        if (child != 0) {
            ::close(ready[1]);  // a child that ends without a word is read as an end of file
            return child;
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        sp<IBinder> store;
        if (findServiceWithin(String16("store"), 5000ms, &store) != OK) ::_exit(2);
        sp<Listener> listener = new Listener();
        Parcel reply;
        char result = call(store, kSubscribe, listener, &reply) == OK ? 'y' : 'n';
        (void)!::write(ready[1], &result, 1);
        for (;;) ::pause();
    }
    std::unique_ptr<ManagerThread> manager_;
};

// A client hands its listener to a service and takes it back, 2000 times: every listener goes
// when the service lets go of it and the client drops it.
TEST_F(Objects, ListenersHandedToAServiceAreFreedOnceNoProcessHoldsThem) {
    ServiceHost host;
    ASSERT_NO_FATAL_FAILURE(serveStore(host));
    sp<IBinder> store = defaultServiceManager()->findService(String16("store"));
    ASSERT_NE(store, nullptr);
    const int before = gLiveListeners;
    for (int i = 0; i < 2000; ++i) {
        sp<Listener> listener = new Listener();
        Parcel reply;
        ASSERT_EQ(call(store, kSubscribe, listener, &reply), OK) << i;
        ASSERT_EQ(call(store, kUnsubscribe, listener, &reply), OK) << i;
    }
    EXPECT_TRUE(eventually([&] { return gLiveListeners == before; }))
        << gLiveListeners - before << " listeners left";
    EXPECT_EQ(countOf(store), 0);
}

// A session handed out in a reply lives while the client holds it, though its host keeps
// nothing of it, and goes, with word to the object, once the client lets go.
TEST_F(Objects, ASessionHandedOutLivesWhileItsHolderHoldsIt) {
    ServiceHost host;
    ASSERT_NO_FATAL_FAILURE(serveStore(host));
    sp<IBinder> store = defaultServiceManager()->findService(String16("store"));
    ASSERT_NE(store, nullptr);
    const int gone = gSessionsGone;
    {
        Parcel reply;
        ASSERT_EQ(call(store, kOpenSession, nullptr, &reply), OK);
        sp<IBinder> session;
        ASSERT_EQ(reply.readStrongBinder(&session), OK);
        reply.clear();  // the proxy read from it holds the session now
        std::this_thread::sleep_for(50ms);
        Parcel answer;
        EXPECT_EQ(call(session, 0, nullptr, &answer), OK);
        EXPECT_EQ(gLiveSessions, 1);
    }
    EXPECT_TRUE(eventually([] { return gLiveSessions == 0; }));
    EXPECT_TRUE(eventually([&] { return gSessionsGone == gone + 1; }));
}

// A subscriber killed without a word: the service's set lets its listener go on the hang-up,
// with no code of the service's, and a death watcher of the client's is called too.
TEST_F(Objects, TheDeathOfAHolderOrAHostIsToldWithNoPolling) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Forked before this process starts a host of its own.
    pid_t subscriber = forkSubscriber(ready);
    ASSERT_GT(subscriber, 0);
    ServiceHost host;
    ASSERT_NO_FATAL_FAILURE(serveStore(host));
    sp<IBinder> store = defaultServiceManager()->findService(String16("store"));
    char result = 0;
    ASSERT_EQ(::read(ready[0], &result, 1), 1);
    ASSERT_EQ(result, 'y');
    ASSERT_EQ(countOf(store), 1);
    const auto killed = Clock::now();
    ::kill(subscriber, SIGKILL);
    ::waitpid(subscriber, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return countOf(store) == 0; }, 2000ms));
    std::printf(
        "[ figures ] a killed subscriber's listener let go of in %lld us\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - killed).count()));

    // An object unpublished by its host: its holders' watchers are called.
    sp<Session> session = new Session();
    ASSERT_EQ(host.publish(session), OK);
    Parcel data;
    data.writeStrongBinder(session);
    Parcel echoed;
    echoed.setData(data.data(), data.dataSize(), data.objectOffsets().data(),
                   data.objectOffsets().size());
    sp<IBinder> proxy;
    ASSERT_EQ(echoed.readStrongBinder(&proxy), OK);
    std::atomic<bool> told{false};
    Result<uint64_t> watch = proxy->watchDeath([&] { told = true; });
    ASSERT_TRUE(watch.ok());
    EXPECT_FALSE(told);
    EXPECT_EQ(host.unpublish(session), OK);
    EXPECT_TRUE(eventually([&] { return told.load(); }, 2000ms));
    Parcel answer;
    EXPECT_EQ(call(proxy, 0, nullptr, &answer), DEAD_OBJECT);
    // Set on an object dead already, a watcher is called at once.
    bool late = false;
    EXPECT_TRUE(proxy->watchDeath([&] { late = true; }).ok());
    EXPECT_TRUE(late);
}

// A process hands another a proxy to a third one's session and ends: the session lives on,
// held by the one it was handed to, which acquired it before the hand-over was answered.
TEST_F(Objects, AReferencePassedOnLivesAfterItsPasserHasGone) {
    pid_t maker = ::fork();
    ASSERT_GE(maker, 0);
    if (maker == 0) {  // the session's host
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ServiceHost host;
        // Started before the service manager may be: the name is then kept until one comes.
        if (host.start() != OK) ::_exit(2);
        StatusCode registered = host.registerService(String16("maker"), new Store());
        if (registered != OK && registered != NO_SERVICE_MANAGER) ::_exit(2);
        for (;;) ::pause();
    }
    pid_t passer = ::fork();
    ASSERT_GE(passer, 0);
    if (passer == 0) {  // opens a session and hands it to the store, then ends
        sp<IBinder> from;
        sp<IBinder> to;
        if (findServiceWithin(String16("maker"), 5000ms, &from) != OK ||
            findServiceWithin(String16("store"), 5000ms, &to) != OK) {
            ::_exit(2);
        }
        Parcel reply;
        sp<IBinder> session;
        if (call(from, kOpenSession, nullptr, &reply) != OK ||
            reply.readStrongBinder(&session) != OK) {
            ::_exit(3);
        }
        reply.clear();
        Parcel none;
        ::_exit(call(to, kKeep, session, &none) == OK ? 0 : 4);
    }
    ServiceHost host;
    ASSERT_NO_FATAL_FAILURE(serveStore(host));
    int status = 0;
    ASSERT_EQ(::waitpid(passer, &status, 0), passer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    sp<IBinder> store = defaultServiceManager()->findService(String16("store"));
    ASSERT_NE(store, nullptr);
    std::this_thread::sleep_for(100ms);  // the passer's holder connection has closed by now
    Parcel reply;
    EXPECT_EQ(call(store, kCallKept, nullptr, &reply), OK);
    ::kill(maker, SIGKILL);
    ::waitpid(maker, nullptr, 0);
}

// A peer from before holding never acquires: what a reply handed it stays until the
// connection that carried the reply closes, and then goes.
TEST_F(Objects, APeerThatNeverHoldsKeepsWhatItWasHandedUntilItsConnectionCloses) {
    startManager();
    ServiceHost host;
    ASSERT_EQ(host.start(), OK);
    sp<Store> store = new Store();
    ASSERT_EQ(host.publish(store), OK);
    ObjectAddress address;
    ASSERT_EQ(store->peerAddress(&address), OK);
    const int before = gLiveSessions;
    {
        UniqueFd fd(connectAbstract(address.socketName));
        ASSERT_TRUE(fd.valid());
        auto ask = [&](uint32_t target, uint32_t code, Parcel* reply) -> StatusCode {
            FrameHeader request;
            request.codeOrStatus = code;
            request.hostToken = address.hostToken;
            request.target = target;
            FrameHeader answer;
            if (writeFrame(fd.get(), request, Parcel(), deadlineAfter(2s)) != OK ||
                readFrame(fd.get(), &answer, reply, deadlineAfter(2s)) != OK) {
                return DEAD_OBJECT;
            }
            return static_cast<StatusCode>(answer.codeOrStatus);
        };
        Parcel reply;
        ASSERT_EQ(ask(address.objectId, kOpenSession, &reply), OK);
        ObjectAddress session;
        bool isNull = true;
        ASSERT_EQ(reply.readObjectAddress(&session, &isNull), OK);
        std::this_thread::sleep_for(100ms);  // rounds of the host's loop, sweeping
        EXPECT_EQ(ask(session.objectId, 0, &reply), OK);
        EXPECT_EQ(gLiveSessions, before + 1);
    }
    EXPECT_TRUE(eventually([&] { return gLiveSessions == before; }));
}

// What a peer may make a host hold through its holder connection is bounded, and its hostile
// or mistaken frames change nothing for others.
TEST_F(Objects, AHolderHoldsOnlyWhatIsThereAndNoMoreThanItsShare) {
    startManager();
    ServiceHost host;
    ASSERT_EQ(host.start(), OK);
    sp<Session> session = new Session();
    ASSERT_EQ(host.publish(session), OK);
    ObjectAddress address;
    ASSERT_EQ(session->peerAddress(&address), OK);
    auto frame = [&](FrameKind kind, uint32_t target) {
        FrameHeader header;
        header.kind = kind;
        header.hostToken = address.hostToken;
        header.target = target;
        return encodeFrame(header, Parcel());
    };
    struct {
        UniqueFd fd;
        bool send(const std::vector<uint8_t>& bytes) {
            return sendAll(fd.get(), bytes.data(), bytes.size(), deadlineAfter(2s)) == OK;
        }
        std::optional<uint32_t> readReplyStatus() {
            uint8_t bytes[FrameHeader::kSize];
            FrameHeader header;
            if (receiveAll(fd.get(), bytes, sizeof bytes, deadlineAfter(2s)) != OK ||
                header.decode(bytes) != OK || header.kind != FrameKind::Reply) {
                return std::nullopt;
            }
            return header.codeOrStatus;
        }
        bool closedByPeer() {
            uint8_t byte = 0;
            return receiveAll(fd.get(), &byte, 1, deadlineAfter(2s)) == DEAD_OBJECT;
        }
    } peer{UniqueFd(connectAbstract(address.socketName))};
    ASSERT_TRUE(peer.fd.valid());
    // Releases of what it never held, and of nothing, are not answered and change nothing.
    ASSERT_TRUE(peer.send(frame(FrameKind::Release, address.objectId)));
    ASSERT_TRUE(peer.send(frame(FrameKind::Release, 999)));
    ASSERT_TRUE(peer.send(frame(FrameKind::Acquire, 999)));
    EXPECT_EQ(peer.readReplyStatus(), static_cast<uint32_t>(DEAD_OBJECT));
    ASSERT_TRUE(peer.send(frame(FrameKind::Acquire, address.objectId)));
    EXPECT_EQ(peer.readReplyStatus(), static_cast<uint32_t>(OK));
    ASSERT_TRUE(peer.send(frame(FrameKind::Acquire, address.objectId)));
    EXPECT_EQ(peer.readReplyStatus(), static_cast<uint32_t>(OK));  // held once
    // Past its share a holder is refused; the others are served as before.
    std::vector<sp<LocalBinder>> many;
    for (size_t i = 0; i < ObjectTable::kMaxHeldPerHolder; ++i) {
        many.push_back(new Session());
        host.publish(many.back());
    }
    StatusCode last = OK;
    for (const sp<LocalBinder>& one : many) {
        ObjectAddress at;
        one->peerAddress(&at);
        ASSERT_TRUE(peer.send(frame(FrameKind::Acquire, at.objectId)));
        last = static_cast<StatusCode>(peer.readReplyStatus().value_or(0));
    }
    EXPECT_EQ(last, USER_SHARE_FULL);
    Parcel data;
    data.writeStrongBinder(session);
    Parcel copy;
    copy.setData(data.data(), data.dataSize(), data.objectOffsets().data(),
                 data.objectOffsets().size());
    sp<IBinder> proxy;
    ASSERT_EQ(copy.readStrongBinder(&proxy), OK);
    Parcel answer;
    EXPECT_EQ(call(proxy, 0, nullptr, &answer), OK);
    // A frame that holds nothing is malformed when it carries a body.
    FrameHeader bodied;
    bodied.kind = FrameKind::Acquire;
    bodied.hostToken = address.hostToken;
    bodied.target = address.objectId;
    Parcel word;
    word.writeInt32(1);
    ASSERT_TRUE(peer.send(encodeFrame(bodied, word)));
    EXPECT_TRUE(peer.closedByPeer());
}

// Takes one-way calls as a listener does: code 1 records its number, code 2 waits until let go.
class Recorder : public LocalBinder {
  public:
    Recorder() : LocalBinder(String16("kelvo.test.IRecorder")) {}
    std::vector<int32_t> seen() {
        std::lock_guard lock(lock_);
        return seen_;
    }
    void letGo() {
        std::lock_guard lock(lock_);
        held_ = false;
        wake_.notify_all();
    }

  protected:
    StatusCode onTransaction(uint32_t code, const Parcel& data, Parcel&, uint32_t flags) override {
        std::unique_lock lock(lock_);
        if ((flags & FLAG_ONE_WAY) == 0) return BAD_VALUE;
        if (code == 2) {
            wake_.wait(lock, [&] { return !held_; });
            return OK;
        }
        int32_t value = 0;
        if (data.readInt32(&value) == OK) seen_.push_back(value);
        return OK;
    }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<int32_t> seen_;
    bool held_ = true;
};

// One-way calls return once sent, reach the object in the order one process sent them, and
// a sender whose receiver takes nothing waits for room within its wait and is then told
// HOST_BUSY, with nothing sent and nothing lost of what went before.
TEST_F(Objects, OneWayCallsArriveInOrderAndASenderWithoutRoomIsToldSo) {
    startManager();
    ServiceHost host;
    ASSERT_EQ(host.start(), OK);
    sp<Recorder> recorder = new Recorder();
    ASSERT_EQ(host.registerService(String16("recorder"), recorder), OK);
    sp<IBinder> proxy = defaultServiceManager()->findService(String16("recorder"));
    ASSERT_NE(proxy, nullptr);
    auto send = [&](uint32_t code, int32_t value, std::chrono::milliseconds wait) {
        Parcel data;
        data.writeInt32(value);
        Parcel reply;
        return proxy->sendTransactionWithin(code, data, reply, FLAG_ONE_WAY, wait);
    };
    int32_t sent = 0;
    for (; sent < 2000; ++sent) ASSERT_EQ(send(1, sent, 2s), OK) << sent;
    ASSERT_TRUE(eventually([&] { return recorder->seen().size() == 2000; }));

    ASSERT_EQ(send(2, 0, 2s), OK);  // the object now takes nothing more
    StatusCode status = OK;
    while (status == OK && sent < 1000000) {
        status = send(1, sent, 20ms);
        if (status == OK) ++sent;
    }
    EXPECT_EQ(status, HOST_BUSY);
    recorder->letGo();
    ASSERT_TRUE(eventually([&] { return recorder->seen().size() == static_cast<size_t>(sent); }));
    std::vector<int32_t> seen = recorder->seen();
    for (int32_t i = 0; i < sent; ++i) ASSERT_EQ(seen[i], i);
    std::printf("[ figures ] %d one-way calls sent before the receiver's socket was full\n",
                sent - 2000);
}

}  // namespace
}  // namespace kelvo
