// The event loop of a frame server: accepting, reading, answering, and closing what overstays.
#include "platform/ipc/server/FrameServer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace kelvo {
namespace {

// Tags in the epoll data for the descriptors that are not connections; connection ids count
// up from 1 and never come near them.
constexpr uint64_t kListenerTag = ~uint64_t{0};
constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;
constexpr uint64_t kStopTag = ~uint64_t{0} - 2;

// Fairness: a busy peer gets at most this much read per round before the others are served.
constexpr size_t kReadPerRound = 64 * 1024;
constexpr size_t kAcceptsPerRound = 64;
// How long accepting rests when the process is out of descriptors and no idle connection
// can give one back.
constexpr std::chrono::milliseconds kAcceptPause{100};

bool watch(int epoll, int fd, uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

FrameServer::FrameServer(Handler& handler, ServerLimits limits)
    : handler_(handler),
      limits_(limits),
      admission_(limits.maxConnections, limits.maxConnectionsPerUser),
      budget_(limits.allowancePerConnection, limits.sharedBudget),
      descriptorBudget_(limits.descriptors),
      scratch_(kReadPerRound),
      shared_{budget_,
              deadlines_,
              scratch_,
              limits.maxRequestBody,
              limits.frameDeadline,
              limits.replyDeadline,
              limits.referenceFrames,
              limits.numberedFrames,
              limits.descriptors.any() ? &descriptorBudget_ : nullptr},
      events_(limits.maxConnections + 3) {
    admission_.setReserve(limits.reservedPlaces, limits.privilegedUsers);
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!wake_.valid() || !epoll_.valid() || !watch(epoll_.get(), wake_.get(), kWakeTag)) {
        epoll_.reset();
    }
}

// The connections go first: each gives back what it holds of the budget and the deadlines.
FrameServer::~FrameServer() { connections_.clear(); }

StatusCode FrameServer::listen(const std::string& socketName) {
    int fd = listenAbstract(socketName);
    if (fd < 0) return fd == -EADDRINUSE ? ALREADY_EXISTS : DEAD_OBJECT;
    return listenOn(fd);
}

StatusCode FrameServer::listenOn(int fd) {
    listener_.reset(fd);
    if (!epoll_.valid() || !watch(epoll_.get(), listener_.get(), kListenerTag)) {
        return DEAD_OBJECT;
    }
    listening_ = true;
    return OK;
}

bool FrameServer::adopt(int fd, const PeerCredentials& peer) {
    size_t before = connections_.size();
    admit(fd, peer);
    return connections_.size() > before;
}

void FrameServer::stop() {
    stopping_ = true;
    wake();
}

void FrameServer::wake() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

StatusCode FrameServer::run(int stopFd) {
    if (!epoll_.valid()) return DEAD_OBJECT;
    loopThread_ = std::this_thread::get_id();
    if (stopFd >= 0 && stopFd != watchedStop_) {
        if (!watch(epoll_.get(), stopFd, kStopTag)) return DEAD_OBJECT;
        watchedStop_ = stopFd;
    }
    epoll_event* events = events_.data();
    bool served = false;
    bool stopFdReady = false;
    while (!stopping_ && !stopFdReady) {
        int count = waitForEvents(events, static_cast<int>(events_.size()), served);
        served = count > 0;
        if (count < 0 && errno != EINTR) return DEAD_OBJECT;
        // Hang-ups first: what a peer that has gone leaves behind (its names, on the service
        // manager) is gone before any request of this round is answered. The wait has room
        // for every descriptor, so a hang-up that came before a request is in its round.
        for (int i = 0; i < count; ++i) closeHungUp(events[i]);
        for (int i = 0; i < count && !stopping_; ++i) {
            // The rest of the round is served before run() returns for the stop descriptor.
            if (events[i].data.u64 == kStopTag) {
                stopFdReady = true;
            } else {
                serveEvent(events[i]);
            }
        }
        takeCompletions();
        readCarried();
        expireDeadlines();
        resumeAccepting();
        resumeWaitingForRoom();
        handler_.afterEvents();
        // What the handler answered there is settled before the loop sleeps.
        takeCompletions();
    }
    return OK;
}

void FrameServer::closeHungUp(const epoll_event& event) {
    const uint64_t tag = event.data.u64;
    if (tag == kWakeTag || tag == kListenerTag || tag == kStopTag) return;
    if ((event.events & (EPOLLHUP | EPOLLERR)) == 0) return;
    auto found = connections_.find(tag);
    // A request in service elsewhere is never pulled from under its server; the loop does not
    // watch such a connection anyway.
    if (found == connections_.end() || (found->second->busy && !found->second->parked)) return;
    close(*found->second);
}

void FrameServer::serveEvent(const epoll_event& event) {
    const uint64_t tag = event.data.u64;
    if (tag == kWakeTag) {
        uint64_t value = 0;
        (void)!::read(wake_.get(), &value, sizeof value);
    } else if (tag == kListenerTag) {
        acceptSome();
    } else {
        const uint32_t happened = event.events;
        step(tag, [this, happened](Connection& connection) {
            if (happened & EPOLLOUT) {
                if (!connection.flush()) return false;
            } else if (connection.interest == Interest::Write &&
                       (happened & (EPOLLHUP | EPOLLERR))) {
                // Hung up with an answer still queued for it: nothing more can reach the
                // peer, and the hang-up would be reported again at once.
                return false;
            }
            if (connection.interest == Interest::Read &&
                (happened & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
                return readFrom(connection);
            }
            return true;
        });
    }
}

template <typename Step>
void FrameServer::step(ConnectionId id, Step work) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return;  // closed earlier in this round
    bool keep = false;
    try {
        keep = work(*found->second);
    } catch (const std::bad_alloc&) {
        // What one peer's bytes could not get costs that peer its connection, never the
        // process.
        keep = false;
    }
    if (!keep) close(*found->second);
    // A request answered at once goes out in the same round, before the connection's interest
    // is touched.
    takeCompletions();
    found = connections_.find(id);
    if (found != connections_.end()) settle(*found->second);
}

int FrameServer::waitForEvents(epoll_event* events, int capacity, bool served) {
    // A client that was just answered often asks again at once (a listing alternates between
    // us and another peer): after a round with work, the loop may look again for kBriefPoll
    // before it sleeps, while such looks keep finding something. An idle server never looks.
    if (served && briefPoll_.due()) {
        const Clock::time_point until = Clock::now() + kBriefPoll;
        int count = 0;
        do {
            count = ::epoll_wait(epoll_.get(), events, capacity, 0);
        } while (count == 0 && Clock::now() < until);
        briefPoll_.found(count != 0);
        if (count != 0) return count;
    }
    return ::epoll_wait(epoll_.get(), events, capacity, nextTimeout());
}

int FrameServer::nextTimeout() const {
    if (!carrying_.empty()) return 0;  // bytes already read wait to be taken
    Clock::time_point next = deadlines_.next();
    if (listener_.valid() && !listening_) next = std::min(next, acceptPausedUntil_);
    next = std::min(next, handler_.wakeAt());
    if (next == Clock::time_point::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    // Rounded up, so the loop never wakes just short of a deadline and spins.
    return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60'000));
}

void FrameServer::acceptSome() {
    const Clock::time_point round = Clock::now();
    for (size_t i = 0; i < kAcceptsPerRound; ++i) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE) {
                // Out of this process's descriptors: a connection idle since before this round
                // gives its own back. Never one just admitted: that would only trade one
                // newcomer for the next.
                ConnectionId victim = 0;
                if (admission_.victimForRoom(round, &victim)) {
                    close(*connections_.at(victim));
                    continue;
                }
            }
            // With nothing to free, or when the system as a whole is short (ENFILE, ENOBUFS,
            // ENOMEM), which no closed connection of ours can mend, the waiting peers stay
            // queued and accepting rests instead of spinning on them.
            if (errno != EAGAIN && errno != EWOULDBLOCK) pauseAccepting();
            return;
        }
        PeerCredentials peer;
        if (!peerCredentials(fd, &peer)) {
            ::close(fd);
            continue;
        }
        admit(fd, peer);
    }
}

void FrameServer::pauseAccepting() {
    acceptPausedUntil_ = Clock::now() + kAcceptPause;
    if (listening_ && ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr) == 0) {
        listening_ = false;
    }
}

void FrameServer::resumeAccepting() {
    if (listening_ || !listener_.valid() || Clock::now() < acceptPausedUntil_) return;
    listening_ = watch(epoll_.get(), listener_.get(), kListenerTag);
    if (!listening_) acceptPausedUntil_ = Clock::now() + kAcceptPause;
}

void FrameServer::admit(int fd, const PeerCredentials& peer) {
    UniqueFd socket(fd);
    Admission::Decision decision = admission_.decide(peer.uid);
    // Without an idle connection of this user, or of anyone, to make room, the newcomer is
    // closed unread.
    if (!decision.admit) return;
    if (decision.evict) close(*connections_.at(decision.victim));
    const ConnectionId id = nextId_++;
    Connection* added = nullptr;
    try {
        auto connection = std::make_unique<Connection>(id, std::move(socket), peer, shared_);
        added = connection.get();
        connections_.emplace(id, std::move(connection));
        admission_.add(id, peer.uid);
    } catch (const std::bad_alloc&) {
        admission_.remove(id);
        connections_.erase(id);
        return;
    }
    settle(*added);
}

void FrameServer::close(Connection& connection) {
    const ConnectionId id = connection.id();
    if (connection.interest != Interest::None) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.fd(), nullptr);
    }
    admission_.remove(id);
    connections_.erase(id);  // with its draw on the budget and its deadline
    handler_.onClosed(id);
}

bool FrameServer::setInterest(Connection& connection, Interest interest) {
    if (connection.interest == interest) return true;
    int op = EPOLL_CTL_MOD;
    if (interest == Interest::None) {
        op = EPOLL_CTL_DEL;
    } else if (connection.interest == Interest::None) {
        op = EPOLL_CTL_ADD;
    }
    epoll_event event{};
    // A parked connection asks for nothing: a hang-up or an error is reported all the same.
    event.events = 0;
    if (interest == Interest::Read) event.events = EPOLLIN;
    if (interest == Interest::Write) event.events = EPOLLOUT;
    event.data.u64 = connection.id();
    if (::epoll_ctl(epoll_.get(), op, connection.fd(), op == EPOLL_CTL_DEL ? nullptr : &event) !=
        0) {
        return false;
    }
    connection.interest = interest;
    return true;
}

void FrameServer::settle(Connection& connection) {
    const Interest interest = connection.wanted();
    if (!setInterest(connection, interest)) {
        // A connection the loop cannot watch would sit unserved: it is closed instead.
        close(connection);
        return;
    }
    // Bytes already read wait for no event: the loop takes them before it sleeps again.
    if (interest == Interest::Read && connection.hasCarried()) carrying_.push_back(connection.id());
    connection.settle();
    admission_.setRoom(connection.id(), connection.room(), connection.since());
}

bool FrameServer::readFrom(Connection& connection) {
    FrameHeader header;
    Parcel data;
    switch (connection.read(kReadPerRound, &header, &data)) {
        case Connection::Read::Close:
            return false;
        case Connection::Read::WaitForRoom:
            waitingForRoom_.push_back(connection.id());
            return true;
        case Connection::Read::Request: {
            RequestSource source = connection.source();
            source.numbered = header.numbered;
            source.call = header.call;
            handler_.onRequest(source, header, data);
            return true;
        }
        case Connection::Read::Going:
            return true;
    }
    return true;
}

void FrameServer::reply(const RequestSource& source, StatusCode status, const Parcel& reply,
                        bool withTypes) {
    ConnectionLease(*this, source)
        .giveBack(sendReply(source.fd, replyFrameFor(status, reply, withTypes, &source)));
}

void FrameServer::replyFrame(const RequestSource& source, Frame frame) {
    ConnectionLease(*this, source).giveBack(sendShared(source.fd, std::move(frame)));
}

void FrameServer::acknowledge(const RequestSource& source) {
    ConnectionLease(*this, source).giveBack(Completion{});
}

void FrameServer::notify(ConnectionId connection, Frame frame) {
    {
        std::lock_guard lock(completionsLock_);
        notices_.push_back({connection, std::move(frame), false, 0});
    }
    if (std::this_thread::get_id() != loopThread_) wake();
}

void FrameServer::detach(const RequestSource& source) {
    Completion detached;
    detached.detached = true;
    ConnectionLease(*this, source).giveBack(std::move(detached));
}

void FrameServer::answer(ConnectionId connection, Frame reply, size_t requestBytes) {
    {
        std::lock_guard lock(completionsLock_);
        notices_.push_back({connection, std::move(reply), true, requestBytes});
    }
    if (std::this_thread::get_id() != loopThread_) wake();
}

void FrameServer::answer(ConnectionId connection, std::unique_ptr<HeldReply> reply,
                         size_t requestBytes) {
    {
        std::lock_guard lock(completionsLock_);
        notices_.push_back({connection, nullptr, true, requestBytes, std::move(reply)});
    }
    if (std::this_thread::get_id() != loopThread_) wake();
}

std::shared_ptr<void> FrameServer::chargeDescriptors(uid_t user, const Parcel& data) {
    if (!limits_.descriptors.any()) return nullptr;
    return descriptorBudget_.charge(user, data);
}

void FrameServer::finish(Completion completion) {
    {
        std::lock_guard lock(completionsLock_);
        completions_.push_back(std::move(completion));
    }
    if (std::this_thread::get_id() != loopThread_) wake();
}

void FrameServer::takeCompletions() {
    std::vector<Completion> done;
    std::vector<Notice> notices;
    {
        std::lock_guard lock(completionsLock_);
        if (completions_.empty() && notices_.empty()) return;
        done.swap(completions_);
        notices.swap(notices_);
    }
    // What a worker or the host handed over, given to its connection if that is still open,
    // which then goes on or is closed.
    auto handOver = [this](ConnectionId id, auto&& give) {
        auto found = connections_.find(id);
        if (found == connections_.end()) return;
        Connection& connection = *found->second;
        bool keep = false;
        try {
            keep = give(connection);
        } catch (const std::bad_alloc&) {
            keep = false;
        }
        if (keep) {
            settle(connection);
        } else {
            close(connection);
        }
    };
    for (Completion& completion : done) {
        const ConnectionId id = completion.connection;
        handOver(id, [&](Connection& to) { return to.complete(std::move(completion)); });
    }
    for (Notice& notice : notices) {
        handOver(notice.connection, [&](Connection& to) {
            return to.queueNotice(std::move(notice.frame), notice.answers, notice.requestBytes,
                                  std::move(notice.held));
        });
    }
}

void FrameServer::park(ConnectionId id) {
    auto found = connections_.find(id);
    if (found == connections_.end() || !found->second->busy) return;
    found->second->parked = true;
    settle(*found->second);
}

void FrameServer::pin(ConnectionId id) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    found->second->pinned = true;
    admission_.pin(id);
    settle(*found->second);
}

void FrameServer::expireDeadlines() {
    auto now = Clock::now();
    ConnectionId id = 0;
    while (deadlines_.expired(now, &id)) {
        auto found = connections_.find(id);
        if (found == connections_.end()) {
            deadlines_.clear(id);
            continue;
        }
        close(*found->second);
    }
}

void FrameServer::readCarried() {
    std::vector<ConnectionId> carrying;
    carrying.swap(carrying_);
    for (ConnectionId id : carrying) {
        step(id, [this](Connection& connection) {
            if (!connection.hasCarried() || connection.interest != Interest::Read) return true;
            return readFrom(connection);
        });
    }
}

void FrameServer::resumeWaitingForRoom() {
    if (waitingForRoom_.empty()) return;
    // Only a connection whose next read now fits goes back to reading. Another would be
    // refused at once, and its unread bytes would wake the loop round after round.
    std::vector<ConnectionId> waiting;
    waiting.swap(waitingForRoom_);
    for (ConnectionId id : waiting) {
        auto found = connections_.find(id);
        if (found == connections_.end()) continue;
        Connection& connection = *found->second;
        if (!budget_.fits(connection.peer().uid, connection.roomWanted())) {
            waitingForRoom_.push_back(id);
            continue;
        }
        connection.waitingForRoom = false;
        settle(connection);
    }
}

}  // namespace kelvo
