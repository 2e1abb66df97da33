// The connections of this process to one host, shared by every proxy of that host.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ipc/IBinder.h"
#include "platform/ipc/NumberedConnection.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/Socket.h"
#include "platform/ipc/Wire.h"

namespace kelvo {

// Whom a proxy accepts at the other end of its socket. Anyone can bind an abstract name, so
// the kernel's word on the listener decides, before a byte is sent.
enum class PeerRule {
    ServingProcess,  // exactly the process and user named in the address
    TrustedManager,  // root or this process's own user
};

// Each connection carries one transaction at a time: a transaction takes an idle one, or opens
// one when none is idle, and gives it back once it has its answer. A connection on which
// anything failed is closed instead. At most kMostConnections are open at once, well under
// what a host grants one user, and as many as it serves at once for one user on one object:
// a transaction that finds them all in use waits, within its own deadline, and connections
// given back go to the waiters in the order they came. Asynchronous calls go instead on the
// link's one numbered connection, where any number travel at once.
//
// A host that lets a transaction's deadline pass and then does not answer a probe of its loop
// either (it is frozen, not merely slow to serve one object) is not waited for again for
// kUnansweredHoldOff: transactions to it fail at once with TIMED_OUT, so that a walk over its
// many objects costs one deadline, not one each.
//
// Threads: every call may come from any thread, on one link from many at once.
class HostLink : public std::enable_shared_from_this<HostLink> {
  public:
    static constexpr size_t kMostConnections = 16;
    static constexpr std::chrono::milliseconds kProbeTimeout{500};
    static constexpr std::chrono::seconds kUnansweredHoldOff{30};
    static constexpr std::chrono::milliseconds kMostBusyPause{50};

    // The link of this process to the host of address: one per host, found again through any
    // proxy of it while one lives, and kept for the few hosts used last. A TrustedManager link
    // is a new one of its own.
    static std::shared_ptr<HostLink> to(const ObjectAddress& address, PeerRule rule);

    HostLink(const ObjectAddress& address, PeerRule rule)
        : address_(address),
          rule_(rule),
          types_(tokenSaysTablesRead(address.hostToken) ? Types::Presumed : Types::Unknown) {}
    // Closes the numbered connection, which the reply thread would otherwise read for good: no
    // call is in flight on it, as each holds its link.
    ~HostLink();

    // Opens a connection now and keeps it idle.
    StatusCode connect();
    // One request and its answer, the host's own status in *answered. A request the host had
    // no room for (HOST_BUSY) is sent again after pauses while the deadline allows. probe: a
    // deadline that passes leads to the probe of a frozen host.
    StatusCode exchange(const FrameHeader& request, const Parcel& data, Parcel& reply,
                        Deadline deadline, bool probe, StatusCode* answered);
    // Sends a one-way request on the link's one connection for them, so that the host, which
    // takes a connection's requests one at a time in order, runs them in the order sent. It
    // waits, within deadline, for room in the socket for the whole frame, and returns
    // HOST_BUSY with nothing sent when none comes: a frame is never cut, which would lose
    // those before it that the host has not read. A request past kMaxOneWayBytes is TOO_LARGE.
    StatusCode sendOneWay(const FrameHeader& request, const Parcel& data, Deadline deadline);
    static constexpr size_t kMaxOneWayBytes = 64 * 1024;

    // The link's numbered connection, opened and checked on first need (a probe within
    // deadline and kProbeTimeout) and read by the library's reply thread; null when the host
    // is not one of this runtime's, or the process cannot have the thread.
    std::shared_ptr<NumberedConnection> numbered(Deadline deadline);

    // Whether a connection is open: one in use, or an idle one that the host has not closed.
    bool isConnected();

    // Whether the host reads type tables. A host whose token bears the mark of one that reads
    // them (tokenSaysTablesRead) is presumed to, and is sent tables from the first request on.
    // Otherwise, until it is known, a transaction carries none and asks for one in the reply
    // (FrameHeader::kTypesWanted). A host that answers with one reads them too. One that
    // answers the descriptor query with a descriptor and no table is from before them, as its
    // runtime would have recorded the string's type: it is not asked again, so that its
    // services see the runtime's bit once at most after a descriptor query. Other replies
    // without a table say nothing: they may be a copy of data that came without one. The
    // service manager is never asked, and needs none.
    enum class Types { Unknown, Presumed, Read, NotRead };
    Types types() const;
    void learnTypes(uint32_t code, const Parcel& reply);
    // A host presumed to read tables dropped a request that carried one without an answer: it
    // is from before them (its random token bore the mark by chance), and is sent none again.
    // Such a host drops the frame before serving it, so the request may be sent again.
    void presumedWrongly();
    // Whether the host is one of this runtime's, as its token says and nothing since belied:
    // it takes one-way requests and tells its services' errors in words.
    bool speaksThisRuntime() const {
        return types() != Types::NotRead && tokenSaysTablesRead(address_.hostToken);
    }

    // Ends the transactions in progress at once, and fails every later one.
    void cancel();

    // What this process holds of the host's objects, counted per process: a proxy more or
    // less of object id. The host is told on a holder connection of this process's own when
    // the process first holds an object (acquire()) and when its last proxy goes, and the
    // connection is closed once the process holds nothing there, so that the death of the
    // process lets go of everything it held at once.
    void addProxy(uint32_t id);
    void dropProxy(uint32_t id);
    // Tells the host that this process holds id, and waits for its word, at most kAckTimeout.
    // A host from before holding (it closes the connection) is not asked again; neither is
    // one for an object already held. OK, or the host's refusal: DEAD_OBJECT (gone),
    // USER_SHARE_FULL (past what one peer may hold), or why it could not be asked.
    StatusCode acquire(uint32_t id);
    // Calls onDeath once, on the library's watching thread, when object id or its host dies;
    // at once on this thread when it is dead already. The object is acquired to be watched.
    Result<uint64_t> watchDeath(uint32_t id, std::function<void()> onDeath);
    StatusCode unwatchDeath(uint64_t watch);
    // For the watching thread: reads what the holder connection says, without waiting, and
    // calls the watchers it must. False once the host has gone.
    bool readNotices();
    // What a transaction learnt: object id (or the whole host, for 0) has gone.
    void died(uint32_t id);

    static constexpr std::chrono::milliseconds kAckTimeout{2000};

  private:
    struct Holding {
        size_t proxies = 0;
        bool acquired = false;
        bool dead = false;
        std::vector<std::pair<uint64_t, std::function<void()>>> watchers;
    };
    using Calls = std::vector<std::function<void()>>;
    // With holdingsLock_ held: object id, or the whole host when id is 0, is dead; its
    // watchers go to *calls.
    void diedLocked(uint32_t id, Calls* calls);
    // With holderLock_ held: a frame to the holder connection, opening it when it must.
    StatusCode sendHolding(FrameKind kind, uint32_t id, Deadline deadline);
    // With holderLock_ held: handles one frame from the host; its reply status in *replied.
    void onHolderFrame(const FrameHeader& frame, StatusCode* replied, Calls* calls);
    void closeHolder();
    static void run(Calls& calls);

    // A transaction waiting for a connection: given one in turn, in fd, or told that it may
    // open one (turn).
    struct Waiter {
        std::condition_variable wake;
        UniqueFd fd;
        bool turn = false;
    };
    class Borrowed;

    StatusCode take(UniqueFd* fd, bool* reused, Deadline deadline);
    StatusCode lend(UniqueFd connection, bool wasIdle, UniqueFd* fd, bool* reused);
    void release(UniqueFd fd, bool keep);
    void handOn();
    UniqueFd open(Deadline deadline) const;
    bool isFrozen() const;
    void dropIdle();
    bool accepts(const PeerCredentials& peer) const;

    const ObjectAddress address_;
    const PeerRule rule_;
    std::atomic<Clock::time_point> unansweredUntil_{};
    std::atomic<Types> types_;
    std::mutex lock_;
    std::vector<UniqueFd> idle_;
    std::vector<int> inUse_;  // connections held by transactions, or handed to a waiter
    size_t opening_ = 0;      // connections being opened
    std::deque<Waiter*> waiters_;
    bool canceled_ = false;

    std::mutex numberedLock_;  // opening the numbered connection
    std::shared_ptr<NumberedConnection> numbered_;
    bool numberedRefused_ = false;  // by a host from before numbered frames

    std::mutex oneWayLock_;  // the one-way connection, one frame at a time
    UniqueFd oneWay_;
    size_t oneWayBuffer_ = 0;  // its SO_SNDBUF
    size_t oneWayQueued_ = 0;  // at most this much of it unread by the host

    // Order: holderLock_, then holdingsLock_.
    std::mutex holderLock_;  // the holder connection: one frame at a time each way
    UniqueFd holder_;
    enum class Holds { Unknown, Yes, No } holds_ = Holds::Unknown;  // whether the host counts
    std::mutex holdingsLock_;
    std::unordered_map<uint32_t, Holding> holdings_;
    bool hostDead_ = false;
    uint64_t nextWatch_ = 1;
    bool watched_ = false;  // among the watching thread's links
};

}  // namespace kelvo
