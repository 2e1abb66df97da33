// Transactions to a service object in another process, on connections shared per host.
#include "platform/ipc/RemoteBinder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
// has its answer. A connection on which anything failed is closed instead.
//
// A host that lets a transaction's deadline pass and then does not answer a probe of its loop
// either (it is frozen, not merely slow to serve one object) is not waited for again for
// kUnansweredHoldOff: transactions to it fail at once with TIMED_OUT, so that a walk over its
// many objects costs one deadline, not one each.
class HostLink {
  public:
    static constexpr std::chrono::milliseconds kProbeTimeout{500};
    static constexpr std::chrono::seconds kUnansweredHoldOff{30};
    static constexpr std::chrono::milliseconds kMostBusyPause{50};

    HostLink(const ObjectAddress& address, PeerRule rule) : address_(address), rule_(rule) {}

    StatusCode connect() {
        UniqueFd fd;
        bool reused = false;
        if (StatusCode status = take(&fd, &reused, Clock::now() + kConnectTimeout); status != OK) {
            return status;
        }
        giveBack(std::move(fd));
        return OK;
    }

    StatusCode exchange(const FrameHeader& request, const Parcel& data, Parcel& reply,
                        Deadline deadline, StatusCode* answered) {
        if (Clock::now() < unansweredUntil_.load()) return TIMED_OUT;
        std::chrono::microseconds busyPause{500};
        for (;;) {
            UniqueFd fd;
            bool reused = false;
            if (StatusCode status = take(&fd, &reused, deadline); status != OK) return status;
            StatusCode status = OK;
            FrameHeader answer;
            {
                InUse using_(*this, fd.get());
                status = writeFrame(fd.get(), request, data, deadline);
                if (status == OK) status = readFrame(fd.get(), &answer, &reply, deadline);
            }
            if (status == OK && answer.kind != FrameKind::Reply) status = BAD_MESSAGE;
            if (status == DEAD_OBJECT && reused && rule_ == PeerRule::ServingProcess) {
                // A connection that waited idle may have been closed meanwhile: the host closes
                // idle connections to make room, and never one whose frame it has read whole,
                // so the request was not served. Once more, on a new connection.
                dropIdle();
                continue;
            }
            if (status == TIMED_OUT && rule_ == PeerRule::ServingProcess && isFrozen()) {
                unansweredUntil_ = Clock::now() + kUnansweredHoldOff;
            }
            if (status != OK) return status;  // fd closes here
            *answered = static_cast<StatusCode>(answer.codeOrStatus);
            giveBack(std::move(fd));
            // A host that had no room for the transaction did not serve it: it is sent again
            // once the host may have room, as long as the deadline allows.
            if (*answered == HOST_BUSY && rule_ == PeerRule::ServingProcess &&
                Clock::now() + busyPause < deadline) {
                std::this_thread::sleep_for(busyPause);
                busyPause = std::min<std::chrono::microseconds>(2 * busyPause, kMostBusyPause);
                continue;
            }
            return OK;
        }
    }

    bool isConnected() {
        std::lock_guard lock(lock_);
        for (auto it = idle_.begin(); it != idle_.end();) {
            pollfd entry{it->get(), POLLIN, 0};
            it = ::poll(&entry, 1, 0) != 0 ? idle_.erase(it) : std::next(it);
        }
        return !idle_.empty();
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
    }

  private:
    // Idle connections kept beyond the one in use; more are closed when given back.
    static constexpr size_t kMaxIdle = 2;

    // Lists a connection as in use while it lives, so that cancel() can reach it; the
    // connection is closed only after it has left the list.
    class InUse {
      public:
        InUse(HostLink& link, int fd) : link_(link), fd_(fd) {
            std::lock_guard lock(link_.lock_);
            link_.inUse_.push_back(fd_);
            if (link_.canceled_) ::shutdown(fd_, SHUT_RDWR);
        }
        ~InUse() {
            std::lock_guard lock(link_.lock_);
            link_.inUse_.erase(std::find(link_.inUse_.begin(), link_.inUse_.end(), fd_));
        }
        InUse(const InUse&) = delete;
        InUse& operator=(const InUse&) = delete;

      private:
        HostLink& link_;
        const int fd_;
    };

    // A new connection waits for a busy listener until deadline, and kConnectTimeout at most.
    StatusCode take(UniqueFd* fd, bool* reused, Deadline deadline) {
        StatusCode absent = rule_ == PeerRule::TrustedManager ? NO_SERVICE_MANAGER : DEAD_OBJECT;
        {
            std::lock_guard lock(lock_);
            if (canceled_) return absent;
            while (!idle_.empty()) {
                UniqueFd candidate = std::move(idle_.back());
                idle_.pop_back();
                // An idle connection has nothing to say. Bytes waiting in it came after an
                // answer and must never be read as the next one; an end of stream means the
                // peer closed it. Either way it is not used again. A host is then simply
                // connected to anew; the service manager that closed on us is lost, as when a
                // request finds it gone, and a new one is not taken for the old.
                pollfd entry{candidate.get(), POLLIN, 0};
                if (::poll(&entry, 1, 0) == 0) {
                    *fd = std::move(candidate);
                    *reused = true;
                    return OK;
                }
                if (rule_ == PeerRule::TrustedManager) return DEAD_OBJECT;
            }
            *reused = false;
        }
        UniqueFd connection = open(std::min(deadline, Clock::now() + kConnectTimeout));
        if (!connection.valid()) return absent;
        *fd = std::move(connection);
        return OK;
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

    void giveBack(UniqueFd fd) {
        std::lock_guard lock(lock_);
        if (idle_.size() < kMaxIdle && !canceled_) idle_.push_back(std::move(fd));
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
    std::vector<int> inUse_;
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
    std::chrono::milliseconds timeout = timeout_;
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
    auto deadline = Clock::now() + timeout;
    FrameHeader request;
    request.kind = FrameKind::Transaction;
    request.codeOrStatus = code;
    request.flags = flags;
    request.hostToken = address_.hostToken;
    request.target = address_.objectId;
    HostLink::Types types = link_->types();
    if (types != HostLink::Types::NotRead) request.flags |= FrameHeader::kTypesWanted;
    request.withTypes = types == HostLink::Types::Read;
    StatusCode status = link_->exchange(request, data, reply, deadline, answered);
    // A failed transaction has an empty reply, whatever the peer sent with it.
    if (status != OK || *answered != OK) reply.clear();
    link_->learnTypes(code, reply);
    return status;
}

}  // namespace kelvo
