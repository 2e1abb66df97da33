// Transactions to a service object in another process, on connections shared per host.
#include "platform/ipc/RemoteBinder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/ipc/Wire.h"

namespace kelvo {

// The connections of this process to one host. Each carries one transaction at a time: a
// transaction takes an idle one, or opens one when none is idle, and gives it back once it
// has its answer. A connection on which anything failed is closed instead. At most
// kMostConnections are open at once, well under what a host grants one user; a transaction
// that finds them all in use waits, within its own deadline, and connections given back go to
// the waiters in the order they came.
//
// A host that lets a transaction's deadline pass and then does not answer a probe of its loop
// either (it is frozen, not merely slow to serve one object) is not waited for again for
// kUnansweredHoldOff: transactions to it fail at once with TIMED_OUT, so that a walk over its
// many objects costs one deadline, not one each.
class HostLink {
  public:
    static constexpr size_t kMostConnections = 16;
    static constexpr std::chrono::milliseconds kProbeTimeout{500};
    static constexpr std::chrono::seconds kUnansweredHoldOff{30};
    static constexpr std::chrono::milliseconds kMostBusyPause{50};

    HostLink(const ObjectAddress& address, PeerRule rule) : address_(address), rule_(rule) {}

    StatusCode connect() {
        Borrowed connection(*this);
        StatusCode status = connection.take(Clock::now() + kConnectTimeout);
        if (status == OK) connection.keep();
        return status;
    }

    StatusCode exchange(const FrameHeader& request, const Parcel& data, Parcel& reply,
                        Deadline deadline, bool probe, StatusCode* answered) {
        if (Clock::now() < unansweredUntil_.load()) return TIMED_OUT;
        std::chrono::microseconds busyPause{500};
        for (;;) {
            Borrowed connection(*this);
            if (StatusCode status = connection.take(deadline); status != OK) return status;
            StatusCode status = writeFrame(connection.fd(), request, data, deadline);
            FrameHeader answer;
            if (status == OK) status = readFrame(connection.fd(), &answer, &reply, deadline);
            if (status == OK && answer.kind != FrameKind::Reply) status = BAD_MESSAGE;
            if (status == DEAD_OBJECT && connection.reused() && rule_ == PeerRule::ServingProcess) {
                // A connection that waited idle may have been closed meanwhile: the host closes
                // idle connections to make room, and never one whose frame it has read whole,
                // so the request was not served. Once more, on a new connection.
                dropIdle();
                continue;
            }
            if (status == TIMED_OUT && probe && rule_ == PeerRule::ServingProcess && isFrozen()) {
                unansweredUntil_ = Clock::now() + kUnansweredHoldOff;
            }
            if (status != OK) return status;  // the connection is closed
            *answered = static_cast<StatusCode>(answer.codeOrStatus);
            connection.keep();
            // A host that had no room for the transaction did not serve it: it is sent again
            // once the host may have room, as long as the deadline allows.
            if (*answered == HOST_BUSY && rule_ == PeerRule::ServingProcess &&
                Clock::now() + busyPause < deadline) {
                connection.giveBack();
                std::this_thread::sleep_for(busyPause);
                busyPause = std::min<std::chrono::microseconds>(2 * busyPause, kMostBusyPause);
                continue;
            }
            return OK;
        }
    }

    // Whether a connection is open: one in use, or an idle one that the host has not closed.
    bool isConnected() {
        std::lock_guard lock(lock_);
        for (auto it = idle_.begin(); it != idle_.end();) {
            pollfd entry{it->get(), POLLIN, 0};
            it = ::poll(&entry, 1, 0) != 0 ? idle_.erase(it) : std::next(it);
        }
        return !idle_.empty() || !inUse_.empty();
    }

    // Whether the host reads type tables. Until it is known, a transaction carries none and
    // asks for one in the reply (FrameHeader::kTypesWanted). A host that answers with one reads
    // them too. One that answers the descriptor query with a descriptor and no table is from
    // before them, as its runtime would have recorded the string's type: it is not asked again,
    // so that its services see the runtime's bit once at most after a descriptor query. Other
    // replies without a table say nothing: they may be a copy of data that came without one.
    // The service manager is never asked, and needs none.
    enum class Types { Unknown, Read, NotRead };
    Types types() const {
        return rule_ == PeerRule::ServingProcess ? types_.load(std::memory_order_relaxed)
                                                 : Types::NotRead;
    }
    void learnTypes(uint32_t code, const Parcel& reply) {
        if (reply.dataSize() == 0) return;
        if (reply.hasTypeTable()) {
            types_.store(Types::Read, std::memory_order_relaxed);
        } else if (code == DESCRIPTOR_QUERY_CODE) {
            Types unknown = Types::Unknown;
            types_.compare_exchange_strong(unknown, Types::NotRead, std::memory_order_relaxed);
        }
    }

    // Ends the transactions in progress at once, and fails every later one.
    void cancel() {
        std::lock_guard lock(lock_);
        canceled_ = true;
        for (int fd : inUse_) ::shutdown(fd, SHUT_RDWR);
        idle_.clear();
        while (!waiters_.empty()) handOn();
    }

  private:
    // A transaction waiting for a connection: given one in turn, in fd, or told that it may
    // open one (turn).
    struct Waiter {
        std::condition_variable wake;
        UniqueFd fd;
        bool turn = false;
    };

    // A connection taken from the link for one transaction: listed as in use while held, so
    // that cancel() can reach it, and given back (or closed, unless kept) when let go.
    class Borrowed {
      public:
        explicit Borrowed(HostLink& link) : link_(link) {}
        ~Borrowed() { giveBack(); }
        Borrowed(const Borrowed&) = delete;
        Borrowed& operator=(const Borrowed&) = delete;

        StatusCode take(Deadline deadline) { return link_.take(&fd_, &reused_, deadline); }
        int fd() const { return fd_.get(); }
        bool reused() const { return reused_; }
        // The transaction went well: the connection may carry the next one.
        void keep() { keep_ = true; }
        void giveBack() {
            if (fd_.valid()) link_.release(std::move(fd_), keep_);
        }

      private:
        HostLink& link_;
        UniqueFd fd_;
        bool reused_ = false;
        bool keep_ = false;
    };

    // Whether a connection that waited idle may carry a transaction. An idle connection has
    // nothing to say: bytes waiting in it came after an answer and must never be read as the
    // next one, and an end of stream means the peer closed it. Either way it is not used again.
    static bool quiet(const UniqueFd& fd) {
        pollfd entry{fd.get(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 0;
    }

    // A new connection waits for a busy listener until deadline, and kConnectTimeout at most.
    StatusCode take(UniqueFd* fd, bool* reused, Deadline deadline) {
        const StatusCode absent =
            rule_ == PeerRule::TrustedManager ? NO_SERVICE_MANAGER : DEAD_OBJECT;
        {
            std::unique_lock lock(lock_);
            for (;;) {
                if (canceled_) return absent;
                while (!idle_.empty()) {
                    UniqueFd candidate = std::move(idle_.back());
                    idle_.pop_back();
                    if (quiet(candidate)) {
                        return lend(std::move(candidate), true, fd, reused);
                    }
                    // A host is then simply connected to anew; the service manager that
                    // closed on us is lost, as when a request finds it gone, and a new one is
                    // not taken for the old.
                    if (rule_ == PeerRule::TrustedManager) return DEAD_OBJECT;
                }
                if (inUse_.size() + opening_ < kMostConnections) break;
                Waiter waiter;
                waiters_.push_back(&waiter);
                bool woken = waiter.wake.wait_until(
                    lock, deadline, [&] { return waiter.fd.valid() || waiter.turn || canceled_; });
                if (!waiter.fd.valid()) {
                    if (!waiter.turn) {
                        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
                    }
                    if (!woken) return TIMED_OUT;
                    continue;
                }
                // Handed over in turn, still counted in use.
                inUse_.erase(std::find(inUse_.begin(), inUse_.end(), waiter.fd.get()));
                if (quiet(waiter.fd)) return lend(std::move(waiter.fd), true, fd, reused);
                waiter.fd.reset();
                handOn();
                if (rule_ == PeerRule::TrustedManager) return DEAD_OBJECT;
            }
            ++opening_;
        }
        UniqueFd connection = open(std::min(deadline, Clock::now() + kConnectTimeout));
        std::lock_guard lock(lock_);
        --opening_;
        if (!connection.valid() || canceled_) {
            handOn();
            return absent;
        }
        return lend(std::move(connection), false, fd, reused);
    }

    // With lock_ held: fd is in use by the caller.
    StatusCode lend(UniqueFd connection, bool wasIdle, UniqueFd* fd, bool* reused) {
        inUse_.push_back(connection.get());
        *fd = std::move(connection);
        *reused = wasIdle;
        return OK;
    }

    // A connection is let go of: to the first waiter when it may carry another transaction,
    // otherwise kept idle or closed.
    void release(UniqueFd fd, bool keep) {
        std::lock_guard lock(lock_);
        if (keep && !canceled_ && !waiters_.empty()) {
            Waiter* first = waiters_.front();
            waiters_.pop_front();
            first->fd = std::move(fd);  // stays listed in use until its new holder takes it
            first->wake.notify_one();
            return;
        }
        inUse_.erase(std::find(inUse_.begin(), inUse_.end(), fd.get()));
        if (keep && !canceled_ && idle_.size() < kMostConnections) {
            idle_.push_back(std::move(fd));
        } else {
            fd.reset();
            handOn();
        }
    }

    // With lock_ held: a place for a connection came free; the first waiter may open one.
    void handOn() {
        if (waiters_.empty()) return;
        Waiter* first = waiters_.front();
        waiters_.pop_front();
        first->turn = true;
        first->wake.notify_one();
    }

    // A new connection to the address, when whoever listens there is who it should be. Whoever
    // listens under a name that is not theirs (a squatter on a dead host's name, an impostor
    // service manager) is treated as if nobody were there.
    UniqueFd open(Deadline deadline) const {
        UniqueFd connection(connectAbstract(address_.socketName, deadline));
        PeerCredentials peer;
        if (!connection.valid() || !peerCredentials(connection.get(), &peer) || !accepts(peer)) {
            return UniqueFd();
        }
        return connection;
    }

    // Whether the host is there but its loop does not answer: a request for no object of its
    // own is answered there at once, whatever its workers do.
    bool isFrozen() const {
        const Deadline deadline = Clock::now() + kProbeTimeout;
        UniqueFd fd = open(deadline);
        if (!fd.valid()) return false;  // gone, which the next transaction learns at once
        FrameHeader probe;
        probe.kind = FrameKind::Transaction;
        probe.codeOrStatus = DESCRIPTOR_QUERY_CODE;
        probe.hostToken = address_.hostToken;
        probe.target = 0;
        FrameHeader answer;
        Parcel reply;
        StatusCode status = writeFrame(fd.get(), probe, Parcel(), deadline);
        if (status == OK) status = readFrame(fd.get(), &answer, &reply, deadline);
        return status == TIMED_OUT;
    }

    void dropIdle() {
        std::lock_guard lock(lock_);
        idle_.clear();
    }

    bool accepts(const PeerCredentials& peer) const {
        if (rule_ == PeerRule::TrustedManager) return peer.uid == 0 || peer.uid == ::geteuid();
        return peer.pid == address_.pid && peer.uid == address_.uid;
    }

    const ObjectAddress address_;
    const PeerRule rule_;
    std::atomic<Clock::time_point> unansweredUntil_{};
    std::atomic<Types> types_{Types::Unknown};
    std::mutex lock_;
    std::vector<UniqueFd> idle_;
    std::vector<int> inUse_;  // connections held by transactions, or handed to a waiter
    size_t opening_ = 0;      // connections being opened
    std::deque<Waiter*> waiters_;
    bool canceled_ = false;
};

namespace {

// The links of this process, one per host: found again through any proxy of the host while
// one lives, and kept for the hosts used last, so that a walk over the services of a few
// hosts, which lets each proxy go before taking the next, still reuses their connections.
class LinkTable {
  public:
    static constexpr size_t kKeptHosts = 8;

    std::shared_ptr<HostLink> linkTo(const ObjectAddress& address) {
        Key key{address.socketName, address.hostToken, address.pid, address.uid};
        std::lock_guard lock(lock_);
        std::weak_ptr<HostLink>& entry = links_[key];
        std::shared_ptr<HostLink> link = entry.lock();
        if (link == nullptr) {
            link = std::make_shared<HostLink>(address, PeerRule::ServingProcess);
            entry = link;
        }
        for (auto it = recent_.begin(); it != recent_.end(); ++it) {
            if (*it == link) {
                recent_.erase(it);
                break;
            }
        }
        recent_.push_front(link);
        if (recent_.size() > kKeptHosts) recent_.pop_back();
        // The table never grows past the links alive.
        if (links_.size() > 2 * kKeptHosts) {
            for (auto it = links_.begin(); it != links_.end();) {
                it = it->second.expired() ? links_.erase(it) : std::next(it);
            }
        }
        return link;
    }

  private:
    using Key = std::tuple<std::string, uint64_t, pid_t, uid_t>;
    std::mutex lock_;
    std::map<Key, std::weak_ptr<HostLink>> links_;
    std::deque<std::shared_ptr<HostLink>> recent_;
};

LinkTable& linkTable() {
    // Never destroyed: proxies may outlive static destruction at exit.
    static LinkTable* table = new LinkTable();
    return *table;
}

std::shared_ptr<HostLink> linkFor(const ObjectAddress& address, PeerRule rule) {
    if (rule == PeerRule::TrustedManager) return std::make_shared<HostLink>(address, rule);
    return linkTable().linkTo(address);
}

}  // namespace

RemoteBinder::RemoteBinder(ObjectAddress address, PeerRule rule)
    : address_(std::move(address)), link_(linkFor(address_, rule)) {}

RemoteBinder::~RemoteBinder() = default;

StatusCode RemoteBinder::connect() { return link_->connect(); }

void RemoteBinder::abort() { link_->cancel(); }

bool RemoteBinder::isConnected() { return link_->isConnected(); }

StatusCode RemoteBinder::peerAddress(ObjectAddress* address) {
    *address = address_;
    return OK;
}

StatusCode RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                         uint32_t flags) {
    StatusCode answered = OK;
    StatusCode status = exchange(code, data, reply, flags, &answered);
    return status != OK ? status : answered;
}

StatusCode RemoteBinder::sendTransactionWithin(uint32_t code, const Parcel& data, Parcel& reply,
                                               uint32_t flags, std::chrono::milliseconds timeout) {
    StatusCode answered = OK;
    StatusCode status = exchangeWithin(code, data, reply, flags, timeout, &answered);
    return status != OK ? status : answered;
}

StatusCode RemoteBinder::exchange(uint32_t code, const Parcel& data, Parcel& reply, uint32_t flags,
                                  StatusCode* answered) {
    std::chrono::milliseconds timeout = timeout_.load();
    if (code == DESCRIPTOR_QUERY_CODE) timeout = kDescriptorQueryTimeout;
    return exchangeWithin(code, data, reply, flags, timeout, answered);
}

StatusCode RemoteBinder::exchangeWithin(uint32_t code, const Parcel& data, Parcel& reply,
                                        uint32_t flags, std::chrono::milliseconds timeout,
                                        StatusCode* answered) {
    reply.clear();
    if (data.error() != OK) return data.error();
    if ((flags & FrameHeader::kTypesWanted) != 0) return BAD_VALUE;  // the runtime's bit
    if (timeout.count() <= 0) return TIMED_OUT;
    const Deadline deadline = deadlineAfter(timeout);
    FrameHeader request;
    request.kind = FrameKind::Transaction;
    request.codeOrStatus = code;
    request.flags = flags;
    request.hostToken = address_.hostToken;
    request.target = address_.objectId;
    HostLink::Types types = link_->types();
    if (types != HostLink::Types::NotRead) request.flags |= FrameHeader::kTypesWanted;
    request.withTypes = types == HostLink::Types::Read;
    // A wait shorter than the probe of a frozen host is not worth the probe.
    const bool probe = timeout >= HostLink::kProbeTimeout;
    StatusCode status = link_->exchange(request, data, reply, deadline, probe, answered);
    // A failed transaction has an empty reply, whatever the peer sent with it.
    if (status != OK || *answered != OK) reply.clear();
    link_->learnTypes(code, reply);
    return status;
}

}  // namespace kelvo
