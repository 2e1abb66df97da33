// The event loop of a frame server: accepting, reading, answering, and closing what overstays.
#include "platform/ipc/server/FrameServer.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
// Until a frame's header is known a read asks for this much, so that a small request takes one
// read, not two; bytes past the frame are carried to the next one.
constexpr size_t kFirstRead = 512;
// How long accepting rests when the process is out of descriptors and no idle connection
// can give one back.
constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace

struct FrameServer::Connection {
    Connection(ConnectionId ident, int socket, PeerCredentials credentials, size_t maxBody)
        : id(ident), fd(socket), peer(credentials), input(maxBody) {}

    ConnectionId id;
    UniqueFd fd;
    PeerCredentials peer;
    FrameAssembler input;
    // Bytes read past the last frame: the start of the next one, taken before the socket.
    std::vector<uint8_t> carried;
    struct Pending {
        Frame frame;
        size_t sent;
        bool own;  // counted against this connection; shared frames are their producer's
    };
    std::deque<Pending> output;
    size_t outputHeld = 0;
    bool busy = false;  // a request is in service
    bool pinned = false;
    bool waitingForRoom = false;
    size_t roomWanted = 0;  // what more of the shared budget its next read needs
    Admission::Room room = Admission::Room::Never;
    Clock::time_point since{};  // became idle, or its frame or reply last made progress
    Interest interest = Interest::None;
    Clock::time_point deadline = Clock::time_point::max();
    size_t charged = 0;  // bytes drawn from the shared budget
};

FrameServer::FrameServer(Handler& handler, ServerLimits limits)
    : handler_(handler),
      limits_(limits),
      admission_(limits.maxConnections, limits.maxConnectionsPerUser),
      scratch_(kReadPerRound) {
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

FrameServer::~FrameServer() = default;

StatusCode FrameServer::listen(const std::string& socketName) {
    int fd = listenAbstract(socketName);
    if (fd < 0) return fd == -EADDRINUSE ? ALREADY_EXISTS : DEAD_OBJECT;
    return adopt(fd);
}

StatusCode FrameServer::adopt(int fd) {
    listener_.reset(fd);
    if (!wake_.valid()) return DEAD_OBJECT;
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return DEAD_OBJECT;
    for (auto [descriptor, tag] :
         {std::pair{listener_.get(), kListenerTag}, std::pair{wake_.get(), kWakeTag}}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, descriptor, &event) != 0) return DEAD_OBJECT;
    }
    listening_ = true;
    return OK;
}

void FrameServer::stop() {
    stopping_ = true;
    wake();
}

void FrameServer::wake() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void FrameServer::run(int stopFd) {
    loopThread_ = std::this_thread::get_id();
    if (stopFd >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kStopTag;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stopFd, &event);
    }
    epoll_event events[64];
    bool served = false;
    bool stopFdReady = false;
    while (!stopping_ && !stopFdReady) {
        int count = waitForEvents(events, 64, served);
        served = count > 0;
        if (count < 0 && errno != EINTR) break;
        for (int i = 0; i < count && !stopping_; ++i) {
            uint64_t tag = events[i].data.u64;
            if (tag == kStopTag) {
                stopFdReady = true;  // the rest of the round is served first
            } else if (tag == kWakeTag) {
                uint64_t value = 0;
                (void)!::read(wake_.get(), &value, sizeof value);
            } else if (tag == kListenerTag) {
                acceptSome();
            } else {
                auto found = connections_.find(tag);
                if (found == connections_.end()) continue;  // closed earlier in this round
                Connection& connection = *found->second;
                const uint32_t happened = events[i].events;
                bool keep = true;
                if (happened & EPOLLOUT) {
                    keep = flush(connection);
                } else if (connection.interest == Interest::Write &&
                           (happened & (EPOLLHUP | EPOLLERR))) {
                    // Hung up with an answer still queued for it: nothing more can reach
                    // the peer, and the hang-up would be reported again at once.
                    keep = false;
                }
                if (keep && connection.interest == Interest::Read &&
                    (happened & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
                    keep = readFrom(connection);
                }
                ConnectionId id = connection.id;
                if (!keep) close(connection);
                // A request answered at once goes out in the same round, before the
                // connection's interest is touched.
                takeCompletions();
                if (auto again = connections_.find(id); again != connections_.end()) {
                    settle(*again->second);
                }
            }
        }
        takeCompletions();
        readCarried();
        expireDeadlines();
        if (!listening_ && Clock::now() >= acceptPausedUntil_) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = kListenerTag;
            listening_ = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &event) == 0;
        }
        resumeWaitingForRoom();
        handler_.afterEvents();
    }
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
    Clock::time_point next = Clock::time_point::max();
    if (!deadlines_.empty()) next = deadlines_.begin()->first;
    if (!listening_) next = std::min(next, acceptPausedUntil_);
    if (next == Clock::time_point::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    // Rounded up, so the loop never wakes just short of a deadline and spins.
    return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60'000));
}

void FrameServer::acceptSome() {
    for (size_t i = 0; i < kAcceptsPerRound; ++i) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: an idle connection gives its own back; without one, the
                // waiting peers stay queued and accepting rests instead of spinning on them.
                ConnectionId victim = 0;
                if (admission_.victimForRoom(&victim)) {
                    close(*connections_.at(victim));
                    continue;
                }
                pauseAccepting();
            }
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
    if (!listening_) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
    listening_ = false;
    acceptPausedUntil_ = Clock::now() + kAcceptPause;
}

void FrameServer::admit(int fd, const PeerCredentials& peer) {
    Admission::Decision decision = admission_.decide(peer.uid);
    if (!decision.admit) {
        ::close(fd);  // no idle connection of this user, or of anyone, to make room
        return;
    }
    if (decision.evict) close(*connections_.at(decision.victim));
    ConnectionId id = nextId_++;
    auto connection = std::make_unique<Connection>(id, fd, peer, limits_.maxRequestBody);
    Connection& added = *connection;
    connections_.emplace(id, std::move(connection));
    admission_.add(id, peer.uid);
    settle(added);
}

void FrameServer::close(Connection& connection) {
    ConnectionId id = connection.id;
    if (connection.interest != Interest::None) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.fd.get(), nullptr);
    }
    admission_.remove(id);
    setDeadline(connection, Clock::time_point::max());
    sharedUsed_ -= connection.charged;
    connections_.erase(id);
    handler_.onClosed(id);
}

void FrameServer::setInterest(Connection& connection, Interest interest) {
    if (connection.interest == interest) return;
    int op = EPOLL_CTL_MOD;
    if (interest == Interest::None) {
        op = EPOLL_CTL_DEL;
    } else if (connection.interest == Interest::None) {
        op = EPOLL_CTL_ADD;
    }
    epoll_event event{};
    event.events = interest == Interest::Read ? EPOLLIN : EPOLLOUT;
    event.data.u64 = connection.id;
    ::epoll_ctl(epoll_.get(), op, connection.fd.get(), op == EPOLL_CTL_DEL ? nullptr : &event);
    connection.interest = interest;
}

void FrameServer::setDeadline(Connection& connection, Clock::time_point deadline) {
    if (connection.deadline == deadline) return;
    if (connection.deadline != Clock::time_point::max()) {
        deadlines_.erase({connection.deadline, connection.id});
    }
    connection.deadline = deadline;
    if (deadline != Clock::time_point::max()) deadlines_.emplace(deadline, connection.id);
}

void FrameServer::settle(Connection& connection) {
    // While a request is in service the socket is left out of the loop altogether: even a
    // hang-up would otherwise be reported over and over with nothing to do about it.
    Interest interest = Interest::Read;
    if (connection.busy || connection.waitingForRoom) {
        interest = Interest::None;
    } else if (!connection.output.empty()) {
        interest = Interest::Write;
    }
    setInterest(connection, interest);
    // Bytes already read wait for no event: the loop takes them before it sleeps again.
    if (interest == Interest::Read && !connection.carried.empty()) {
        carrying_.push_back(connection.id);
    }

    if (!connection.output.empty()) {
        if (connection.deadline == Clock::time_point::max()) {
            setDeadline(connection, Clock::now() + limits_.replyDeadline);
        }
    } else if (!connection.input.begun()) {
        setDeadline(connection, Clock::time_point::max());
    }

    Admission::Room room = Admission::Room::Stalled;
    if (connection.busy || connection.pinned) {
        room = Admission::Room::Never;
    } else if (connection.output.empty() && !connection.input.begun() &&
               connection.carried.empty()) {
        room = Admission::Room::Idle;
    }
    if (room != connection.room) {
        if (room == Admission::Room::Idle) connection.since = Clock::now();
        connection.room = room;
    }
    admission_.setRoom(connection.id, room, connection.since);
}

void FrameServer::recharge(Connection& connection) {
    size_t held = connection.input.held() + connection.carried.capacity() + connection.outputHeld;
    size_t over = held > limits_.allowancePerConnection ? held - limits_.allowancePerConnection : 0;
    sharedUsed_ = sharedUsed_ - connection.charged + over;
    connection.charged = over;
}

bool FrameServer::readFrom(Connection& connection) {
    size_t left = kReadPerRound;
    while (left > 0 && !connection.busy && connection.output.empty()) {
        bool begins = !connection.input.begun();
        size_t taken = 0;
        if (!connection.carried.empty()) {
            std::vector<uint8_t>& carried = connection.carried;
            taken = connection.input.feed(carried.data(), carried.size());
            carried.erase(carried.begin(), carried.begin() + static_cast<std::ptrdiff_t>(taken));
            if (carried.empty()) carried = std::vector<uint8_t>();
        } else {
            bool headerKnown = connection.input.headerKnown();
            size_t want = std::min(
                {headerKnown ? connection.input.missing() : kFirstRead, scratch_.size(), left});
            // Room first: what this read may make the connection hold must fit its allowance
            // or the shared budget, or the connection waits until others give some back.
            size_t after =
                connection.input.heldAfter(want) + connection.outputHeld + (headerKnown ? 0 : want);
            size_t over =
                after > limits_.allowancePerConnection ? after - limits_.allowancePerConnection : 0;
            if (over > connection.charged &&
                sharedUsed_ + (over - connection.charged) > limits_.sharedBudget) {
                connection.waitingForRoom = true;
                connection.roomWanted = over - connection.charged;
                waitingForRoom_.push_back(connection.id);
                return true;
            }
            ssize_t n = ::recv(connection.fd.get(), scratch_.data(), want, 0);
            if (n == 0) return false;  // the peer has gone
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            taken = connection.input.feed(scratch_.data(), static_cast<size_t>(n));
            if (taken < static_cast<size_t>(n) && connection.input.error() == OK) {
                connection.carried.assign(scratch_.data() + taken, scratch_.data() + n);
            }
        }
        connection.since = Clock::now();
        left -= std::min(left, std::max<size_t>(taken, 1));
        if (connection.input.error() != OK) return false;  // a malformed or oversized frame
        if (begins) setDeadline(connection, Clock::now() + limits_.frameDeadline);
        recharge(connection);
        if (!connection.input.complete()) continue;

        FrameHeader header;
        Parcel data;
        if (connection.input.take(&header, &data) != OK || header.kind != FrameKind::Transaction) {
            return false;
        }
        setDeadline(connection, Clock::time_point::max());
        recharge(connection);
        connection.busy = true;
        handler_.onRequest(RequestSource{connection.id, connection.peer, connection.fd.get(),
                                         !connection.carried.empty()},
                           header, data);
    }
    return true;
}

bool FrameServer::flush(Connection& connection) {
    while (!connection.output.empty()) {
        Connection::Pending& pending = connection.output.front();
        const std::vector<uint8_t>& bytes = *pending.frame;
        ssize_t n = ::send(connection.fd.get(), bytes.data() + pending.sent,
                           bytes.size() - pending.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        pending.sent += static_cast<size_t>(n);
        connection.since = Clock::now();
        if (pending.sent < bytes.size()) continue;
        if (pending.own) connection.outputHeld -= bytes.size();
        connection.output.pop_front();
    }
    if (connection.output.empty()) setDeadline(connection, Clock::time_point::max());
    recharge(connection);
    return true;
}

namespace {

Frame replyFrameOf(StatusCode status, const Parcel& reply) {
    if (status == OK && reply.error() != OK) status = reply.error();
    FrameHeader header;
    header.kind = FrameKind::Reply;
    header.codeOrStatus = static_cast<uint32_t>(status);
    // A failed transaction answers with an empty parcel, whatever the service left in it.
    return std::make_shared<const std::vector<uint8_t>>(
        encodeFrame(header, status == OK ? reply : Parcel()));
}

}  // namespace

void FrameServer::reply(const RequestSource& source, StatusCode status, const Parcel& reply) {
    complete(source, replyFrameOf(status, reply), true);
}

void FrameServer::replyFrame(const RequestSource& source, Frame frame) {
    complete(source, std::move(frame), false);
}

bool FrameServer::sendDirect(const RequestSource& source, Completion* completion) {
    const std::vector<uint8_t>& bytes = *completion->frame;
    while (completion->sent < bytes.size()) {
        ssize_t n = ::send(source.fd, bytes.data() + completion->sent,
                           bytes.size() - completion->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            completion->failed = errno != EAGAIN && errno != EWOULDBLOCK;
            return false;
        }
        completion->sent += static_cast<size_t>(n);
    }
    completion->frame.reset();
    return true;
}

void FrameServer::complete(const RequestSource& source, Frame frame, bool own) {
    Completion completion{source.connection, std::move(frame), 0, own, false};
    sendDirect(source, &completion);
    handBack(std::move(completion));
}

void FrameServer::handBack(Completion completion) {
    {
        std::lock_guard lock(completionsLock_);
        completions_.push_back(std::move(completion));
    }
    if (std::this_thread::get_id() != loopThread_) wake();
}

bool FrameServer::replyAndTakeNext(const RequestSource& source, StatusCode status,
                                   const Parcel& reply, std::chrono::milliseconds linger,
                                   FrameHeader* next, Parcel* nextData) {
    Completion completion{source.connection, replyFrameOf(status, reply), 0, true, false};
    if (sendDirect(source, &completion) && !stopping_ && !source.followed) {
        // While the connection is in service the loop leaves its socket alone, so this thread
        // may read it. Only one whole small frame is taken here; any other bytes go to the
        // loop with the connection, which holds them to the deadlines and the budget.
        pollfd entry{source.fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(linger.count())) == 1 &&
            (entry.revents & POLLIN) != 0) {
            uint8_t bytes[FrameHeader::kSize + kLingerFrame];
            ssize_t have = ::recv(source.fd, bytes, sizeof bytes, MSG_DONTWAIT);
            FrameHeader header;
            if (have >= static_cast<ssize_t>(FrameHeader::kSize) && header.decode(bytes) == OK &&
                header.kind == FrameKind::Transaction && header.bodySize() <= kLingerFrame &&
                static_cast<size_t>(have) == FrameHeader::kSize + header.bodySize()) {
                if (decodeBody(header, bytes + FrameHeader::kSize, nextData) == OK) {
                    *next = header;
                    return true;
                }
                // A malformed table: the connection is closed.
                completion.failed = true;
            } else if (have > 0) {
                completion.carried.assign(bytes, bytes + have);
            } else if (have == 0) {
                completion.failed = true;  // the peer has gone
            }
        }
    }
    handBack(std::move(completion));
    return false;
}

void FrameServer::takeCompletions() {
    std::vector<Completion> done;
    {
        std::lock_guard lock(completionsLock_);
        if (completions_.empty()) return;
        done.swap(completions_);
    }
    for (Completion& completion : done) {
        auto found = connections_.find(completion.connection);
        if (found == connections_.end()) continue;
        Connection& connection = *found->second;
        connection.busy = false;
        if (completion.failed) {
            close(connection);
            continue;
        }
        connection.since = Clock::now();
        // Nothing is carried while a worker may read: the loop's own carry was empty.
        if (!completion.carried.empty()) connection.carried = std::move(completion.carried);
        if (completion.frame != nullptr) {
            size_t size = completion.frame->size();
            connection.output.push_back(
                {std::move(completion.frame), completion.sent, completion.own});
            if (completion.own) connection.outputHeld += size;
        }
        if (flush(connection)) {
            settle(connection);
        } else {
            close(connection);
        }
    }
}

void FrameServer::pin(ConnectionId id) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    found->second->pinned = true;
    settle(*found->second);
}

void FrameServer::expireDeadlines() {
    auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        close(*connections_.at(deadlines_.begin()->second));
    }
}

void FrameServer::readCarried() {
    std::vector<ConnectionId> carrying;
    carrying.swap(carrying_);
    for (ConnectionId id : carrying) {
        auto found = connections_.find(id);
        if (found == connections_.end()) continue;
        Connection& connection = *found->second;
        if (connection.carried.empty() || connection.interest != Interest::Read) continue;
        if (!readFrom(connection)) {
            close(connection);
            continue;
        }
        takeCompletions();
        if (auto again = connections_.find(id); again != connections_.end()) {
            settle(*again->second);
        }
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
        if (sharedUsed_ + connection.roomWanted > limits_.sharedBudget) {
            waitingForRoom_.push_back(id);
            continue;
        }
        connection.waitingForRoom = false;
        settle(connection);
    }
}

}  // namespace kelvo
