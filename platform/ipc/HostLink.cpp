// Connections to a host, shared by its proxies in this process.
#include "platform/ipc/HostLink.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>

#pragma weak pthread_create

namespace kelvo {
namespace {

// An idle connection has nothing to say: bytes waiting in it came after an answer and must
// never be read as the next one, and an end of stream means the peer closed it. Either way it
// is not used again.
bool quiet(const UniqueFd& fd) {
    pollfd entry{fd.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

// Kept for the hosts used last, so that a walk over the services of a few hosts, which lets
// each proxy go before taking the next, still reuses their connections.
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
        auto used = std::find(recent_.begin(), recent_.end(), link);
        if (used != recent_.end()) recent_.erase(used);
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

// The library's one watching thread: it reads the holder connections of the links that have
// death watchers, and calls the watchers. Started by the first watcher of the process, and
// never stopped: it sleeps in epoll while nothing happens.
class DeathWatch {
  public:
    static DeathWatch& get() {
        static DeathWatch* watch = new DeathWatch();  // never destroyed, like its thread
        return *watch;
    }
    bool add(const std::shared_ptr<HostLink>& link, int fd) {
        std::lock_guard lock(lock_);
        if (!running_) return false;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
        links_[fd] = link;
        return true;
    }
    // Before fd is closed: no event of it is looked at after this returns.
    void remove(int fd) {
        std::lock_guard lock(lock_);
        if (links_.erase(fd) != 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    }

  private:
    DeathWatch() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        pthread_t thread{};
        // A program that makes no thread of its own is not made to carry the code of threads
        // for the watchers it never sets (kelvo, linked statically, stays small): the thread
        // is made through a weak reference, and there is no watching without one.
        running_ = epoll_.valid() && pthread_create != nullptr &&
                   pthread_create(&thread, nullptr, &DeathWatch::trampoline, this) == 0;
    }
    static void* trampoline(void* watch) {
        static_cast<DeathWatch*>(watch)->loop();
        return nullptr;
    }
    void loop() {
        epoll_event events[16];
        for (;;) {
            int count = ::epoll_wait(epoll_.get(), events, 16, -1);
            bool busy = false;
            for (int i = 0; i < count; ++i) {
                std::shared_ptr<HostLink> link;
                {
                    std::lock_guard lock(lock_);
                    auto found = links_.find(events[i].data.fd);
                    if (found != links_.end()) link = found->second.lock();
                }
                // A link whose connection a transaction is using is looked at again shortly.
                if (link != nullptr) busy = !link->readNotices() || busy;
            }
            if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::mutex lock_;
    UniqueFd epoll_;
    std::unordered_map<int, std::weak_ptr<HostLink>> links_;
    bool running_ = false;
};

}  // namespace

// A connection taken from the link for one transaction: listed as in use while held, so that
// cancel() can reach it, and given back (or closed, unless kept) when let go.
class HostLink::Borrowed {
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

std::shared_ptr<HostLink> HostLink::to(const ObjectAddress& address, PeerRule rule) {
    if (rule == PeerRule::TrustedManager) return std::make_shared<HostLink>(address, rule);
    return linkTable().linkTo(address);
}

HostLink::~HostLink() {
    if (numbered_ != nullptr) numbered_->close(DEAD_OBJECT);
}

StatusCode HostLink::connect() {
    Borrowed connection(*this);
    StatusCode status = connection.take(deadlineAfter(kConnectTimeout));
    if (status == OK) connection.keep();
    return status;
}

StatusCode HostLink::exchange(const FrameHeader& request, const Parcel& data, Parcel& reply,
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
            // A host closes idle connections to make room, never one whose frame it has read
            // whole: the request was not served. Once more, on a new connection.
            dropIdle();
            continue;
        }
        if (status == TIMED_OUT && probe && rule_ == PeerRule::ServingProcess && isFrozen()) {
            unansweredUntil_ = deadlineAfter(kUnansweredHoldOff);
        }
        if (status != OK) return status;  // the connection is closed
        *answered = static_cast<StatusCode>(answer.codeOrStatus);
        connection.keep();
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

StatusCode HostLink::sendOneWay(const FrameHeader& request, const Parcel& data, Deadline deadline) {
    if (data.dataSize() > kMaxOneWayBytes) return TOO_LARGE;
    const std::vector<uint8_t> frame = encodeFrame(request, data);
    std::lock_guard lock(oneWayLock_);
    for (bool again = true;; again = false) {
        if (!oneWay_.valid()) {
            oneWay_ = open(deadline);
            if (!oneWay_.valid()) return Clock::now() >= deadline ? TIMED_OUT : DEAD_OBJECT;
            oneWayBuffer_ = sendBufferOf(oneWay_.get());
            oneWayQueued_ = 0;
        }
        // What the socket holds only falls as the host reads: the count from the last look
        // and what was sent since bound it, which spares a look per frame while they show room.
        auto roomKnown = [&] { return oneWayQueued_ + 2 * frame.size() + 4096 <= oneWayBuffer_; };
        while (!roomKnown()) {
            const int queued = queuedToSend(oneWay_.get());
            if (queued < 0) break;  // the write will tell
            oneWayQueued_ = static_cast<size_t>(queued);
            if (queued == 0 || roomKnown()) break;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return HOST_BUSY;
            pollfd entry{oneWay_.get(), POLLOUT, 0};
            ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 10)));
            if ((entry.revents & (POLLHUP | POLLERR)) != 0) break;
        }
        StatusCode status = sendFrameBytes(oneWay_.get(), frame, data, deadline);
        if (status == OK) {
            // The kernel counts a packet's bytes with its overhead, up to twice them and some.
            oneWayQueued_ += 2 * frame.size() + 1280;
            return OK;
        }
        oneWay_.reset();
        // A host closes only idle connections to make room, all of whose requests it had
        // read: the frame goes once more on a new one. Otherwise the host has gone.
        if (status != DEAD_OBJECT || !again) return status;
    }
}

std::shared_ptr<NumberedConnection> HostLink::numbered(Deadline deadline) {
    if (rule_ != PeerRule::ServingProcess || !speaksThisRuntime()) return nullptr;
    std::lock_guard lock(numberedLock_);
    if (numberedRefused_) return nullptr;
    if (numbered_ != nullptr && !numbered_->lost()) return numbered_;
    numbered_.reset();
    ReplyThread* thread = ReplyThread::get();
    if (thread == nullptr) return nullptr;
    const Deadline probeBy = std::min(deadline, deadlineAfter(kProbeTimeout));
    UniqueFd fd = open(probeBy);
    if (!fd.valid()) return nullptr;
    bool old = false;
    auto connection = NumberedConnection::open(std::move(fd), address_.hostToken, probeBy, &old);
    // A host that closes on the numbered frame is from before numbers, and is not asked again.
    if (old) numberedRefused_ = true;
    if (connection == nullptr || !thread->add(connection)) return nullptr;
    numbered_ = connection;
    return connection;
}

bool HostLink::isConnected() {
    std::lock_guard lock(lock_);
    for (auto it = idle_.begin(); it != idle_.end();) {
        it = quiet(*it) ? std::next(it) : idle_.erase(it);
    }
    return !idle_.empty() || !inUse_.empty();
}

HostLink::Types HostLink::types() const {
    return rule_ == PeerRule::ServingProcess ? types_.load(std::memory_order_relaxed)
                                             : Types::NotRead;
}

void HostLink::learnTypes(uint32_t code, const Parcel& reply) {
    if (reply.dataSize() == 0) return;
    if (reply.hasTypeTable()) {
        types_.store(Types::Read, std::memory_order_relaxed);
    } else if (code == DESCRIPTOR_QUERY_CODE) {
        Types known = types_.load(std::memory_order_relaxed);
        while (known != Types::Read && known != Types::NotRead &&
               !types_.compare_exchange_weak(known, Types::NotRead, std::memory_order_relaxed)) {
        }
    }
}

void HostLink::presumedWrongly() {
    Types presumed = Types::Presumed;
    types_.compare_exchange_strong(presumed, Types::NotRead, std::memory_order_relaxed);
}

void HostLink::cancel() {
    {
        std::lock_guard lock(numberedLock_);
        if (numbered_ != nullptr) numbered_->close(DEAD_OBJECT);
    }
    std::lock_guard lock(lock_);
    canceled_ = true;
    for (int fd : inUse_) ::shutdown(fd, SHUT_RDWR);
    idle_.clear();
    while (!waiters_.empty()) handOn();
}

// A new connection waits for a busy listener until deadline, and kConnectTimeout at most.
StatusCode HostLink::take(UniqueFd* fd, bool* reused, Deadline deadline) {
    const StatusCode absent = rule_ == PeerRule::TrustedManager ? NO_SERVICE_MANAGER : DEAD_OBJECT;
    {
        std::unique_lock lock(lock_);
        for (;;) {
            if (canceled_) return absent;
            while (!idle_.empty()) {
                UniqueFd candidate = std::move(idle_.back());
                idle_.pop_back();
                if (quiet(candidate)) return lend(std::move(candidate), true, fd, reused);
                // A host is then simply connected to anew; the service manager that closed on
                // us is lost, and a new one is not taken for the old.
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
    UniqueFd connection = open(std::min(deadline, deadlineAfter(kConnectTimeout)));
    std::lock_guard lock(lock_);
    --opening_;
    if (!connection.valid() || canceled_) {
        handOn();
        return absent;
    }
    return lend(std::move(connection), false, fd, reused);
}

// With lock_ held.
StatusCode HostLink::lend(UniqueFd connection, bool wasIdle, UniqueFd* fd, bool* reused) {
    inUse_.push_back(connection.get());
    *fd = std::move(connection);
    *reused = wasIdle;
    return OK;
}

// To the first waiter when the connection may carry another transaction, otherwise kept idle
// or closed.
void HostLink::release(UniqueFd fd, bool keep) {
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
void HostLink::handOn() {
    if (waiters_.empty()) return;
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->turn = true;
    first->wake.notify_one();
}

// Whoever listens under a name that is not theirs (a squatter on a dead host's name, an
// impostor service manager) is treated as if nobody were there.
UniqueFd HostLink::open(Deadline deadline) const {
    UniqueFd connection(connectAbstract(address_.socketName, deadline));
    PeerCredentials peer;
    if (!connection.valid() || !peerCredentials(connection.get(), &peer) || !accepts(peer)) {
        return UniqueFd();
    }
    return connection;
}

// Whether the host is there but its loop does not answer: a request for no object of its own
// is answered there at once, whatever its workers do.
bool HostLink::isFrozen() const {
    const Deadline deadline = deadlineAfter(kProbeTimeout);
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

void HostLink::dropIdle() {
    std::lock_guard lock(lock_);
    idle_.clear();
}

bool HostLink::accepts(const PeerCredentials& peer) const {
    if (rule_ == PeerRule::TrustedManager) return peer.uid == 0 || peer.uid == ::geteuid();
    return peer.pid == address_.pid && peer.uid == address_.uid;
}

// Holding objects --------------------------------------------------------------------------

void HostLink::run(Calls& calls) {
    for (std::function<void()>& call : calls) call();
    calls.clear();
}

void HostLink::addProxy(uint32_t id) {
    std::lock_guard lock(holdingsLock_);
    ++holdings_[id].proxies;
}

void HostLink::dropProxy(uint32_t id) {
    {
        std::lock_guard lock(holdingsLock_);
        auto found = holdings_.find(id);
        if (found == holdings_.end() || --found->second.proxies > 0) return;
        if (!found->second.acquired) {
            holdings_.erase(found);
            return;
        }
    }
    std::lock_guard io(holderLock_);
    bool anyLeft = false;
    {
        std::lock_guard lock(holdingsLock_);
        auto found = holdings_.find(id);
        // Taken again meanwhile, or let go of by another thread.
        if (found == holdings_.end() || found->second.proxies > 0) return;
        bool acquired = found->second.acquired;
        holdings_.erase(found);
        if (!acquired) return;
        for (const auto& [other, holding] : holdings_) anyLeft = anyLeft || holding.acquired;
    }
    if (!holder_.valid()) return;
    if (sendHolding(FrameKind::Release, id, deadlineAfter(kAckTimeout)) != OK || !anyLeft) {
        closeHolder();
    }
}

StatusCode HostLink::acquire(uint32_t id) {
    if (rule_ != PeerRule::ServingProcess) return OK;
    std::lock_guard io(holderLock_);
    {
        std::lock_guard lock(holdingsLock_);
        if (holds_ == Holds::No) return OK;
        Holding& holding = holdings_[id];
        if (hostDead_ || holding.dead) return DEAD_OBJECT;
        if (holding.acquired) return OK;
    }
    const Deadline deadline = deadlineAfter(kAckTimeout);
    Calls calls;
    StatusCode status = sendHolding(FrameKind::Acquire, id, deadline);
    StatusCode replied = 1;  // none yet
    while (status == OK && replied == 1) {
        uint8_t bytes[FrameHeader::kSize];
        FrameHeader frame;
        status = receiveAll(holder_.get(), bytes, sizeof bytes, deadline);
        if (status == OK) status = frame.decode(bytes);
        if (status == OK) onHolderFrame(frame, &replied, &calls);
    }
    std::unique_lock lock(holdingsLock_);
    if (status != OK) {
        // A host from before holding closes on the frame it does not know; any other end is
        // the host's going, or a wait that passed.
        if (holds_ == Holds::Unknown && status == DEAD_OBJECT) {
            holds_ = Holds::No;
            status = OK;
        } else if (status == DEAD_OBJECT) {
            diedLocked(0, &calls);
        }
        lock.unlock();
        closeHolder();
        run(calls);
        return status;
    }
    holds_ = Holds::Yes;
    auto found = holdings_.find(id);
    if (replied == OK && found != holdings_.end() && found->second.proxies > 0) {
        found->second.acquired = true;
    } else if (replied == OK) {
        // Its last proxy went while the host was asked.
        lock.unlock();
        sendHolding(FrameKind::Release, id, deadline);
        lock.lock();
    } else if (replied == DEAD_OBJECT) {
        diedLocked(id, &calls);
    }
    lock.unlock();
    run(calls);
    return replied;
}

Result<uint64_t> HostLink::watchDeath(uint32_t id, std::function<void()> onDeath) {
    if (rule_ != PeerRule::ServingProcess || onDeath == nullptr) return {BAD_VALUE, 0};
    StatusCode status = acquire(id);
    std::unique_lock io(holderLock_);
    std::unique_lock lock(holdingsLock_);
    Holding& holding = holdings_[id];
    if (hostDead_ || holding.dead || status == DEAD_OBJECT) {
        lock.unlock();
        io.unlock();
        onDeath();
        return {OK, 0};
    }
    if (!watched_ && holder_.valid()) {
        watched_ = DeathWatch::get().add(shared_from_this(), holder_.get());
        // No watching thread could be made.
        if (!watched_) return {HOST_BUSY, 0};
    }
    const uint64_t watch = nextWatch_++;
    holding.watchers.emplace_back(watch, std::move(onDeath));
    return {OK, watch};
}

StatusCode HostLink::unwatchDeath(uint64_t watch) {
    std::lock_guard lock(holdingsLock_);
    for (auto& [id, holding] : holdings_) {
        auto& watchers = holding.watchers;
        for (auto it = watchers.begin(); it != watchers.end(); ++it) {
            if (it->first == watch) {
                watchers.erase(it);
                return OK;
            }
        }
    }
    return BAD_VALUE;
}

void HostLink::died(uint32_t id) {
    Calls calls;
    {
        std::lock_guard lock(holdingsLock_);
        diedLocked(id, &calls);
    }
    run(calls);
}

bool HostLink::readNotices() {
    std::unique_lock io(holderLock_, std::try_to_lock);
    if (!io.owns_lock()) return false;
    Calls calls;
    bool gone = !holder_.valid();
    while (!gone) {
        int available = 0;
        if (::ioctl(holder_.get(), FIONREAD, &available) != 0) break;
        if (available < static_cast<int>(FrameHeader::kSize)) {
            // Nothing whole to read: an end of stream, or a frame still on its way.
            uint8_t peek = 0;
            gone = available == 0 && ::recv(holder_.get(), &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
            break;
        }
        uint8_t bytes[FrameHeader::kSize];
        FrameHeader frame;
        StatusCode replied = 1;
        gone = ::recv(holder_.get(), bytes, sizeof bytes, MSG_DONTWAIT) !=
                   static_cast<ssize_t>(sizeof bytes) ||
               frame.decode(bytes) != OK || frame.kind != FrameKind::Gone;
        if (!gone) onHolderFrame(frame, &replied, &calls);
    }
    if (gone) {
        {
            std::lock_guard lock(holdingsLock_);
            diedLocked(0, &calls);
        }
        closeHolder();
    }
    io.unlock();
    run(calls);
    return true;
}

void HostLink::diedLocked(uint32_t id, Calls* calls) {
    for (auto& [object, holding] : holdings_) {
        if (id != 0 && object != id) continue;
        holding.dead = true;
        holding.acquired = false;
        for (auto& [watch, call] : holding.watchers) calls->push_back(std::move(call));
        holding.watchers.clear();
    }
    if (id == 0) hostDead_ = true;
}

StatusCode HostLink::sendHolding(FrameKind kind, uint32_t id, Deadline deadline) {
    if (!holder_.valid()) {
        holder_ = open(std::min(deadline, deadlineAfter(kConnectTimeout)));
        if (!holder_.valid()) return DEAD_OBJECT;
    }
    FrameHeader frame;
    frame.kind = kind;
    frame.hostToken = address_.hostToken;
    frame.target = id;
    uint8_t bytes[FrameHeader::kSize];
    frame.encode(bytes);
    return sendAll(holder_.get(), bytes, sizeof bytes, deadline);
}

void HostLink::onHolderFrame(const FrameHeader& frame, StatusCode* replied, Calls* calls) {
    if (frame.kind == FrameKind::Reply) {
        *replied = static_cast<StatusCode>(frame.codeOrStatus);
    } else if (frame.kind == FrameKind::Gone) {
        std::lock_guard lock(holdingsLock_);
        diedLocked(frame.target, calls);
    }
}

void HostLink::closeHolder() {
    if (!holder_.valid()) return;
    if (watched_) DeathWatch::get().remove(holder_.get());
    watched_ = false;
    holder_.reset();
}

}  // namespace kelvo
