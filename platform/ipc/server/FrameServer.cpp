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
// Until a frame's header is known a read asks for this much, so that a small request takes one
// read, not two; bytes past the frame are carried to the next one.
constexpr size_t kFirstRead = 512;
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

struct FrameServer::Connection {
    Connection(ConnectionId ident, UniqueFd socket, PeerCredentials credentials, size_t maxBody)
        : id(ident), fd(std::move(socket)), peer(credentials), input(maxBody) {}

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
        std::unique_ptr<HeldReply> held;  // instead of frame
    };
    std::deque<Pending> output;
    size_t outputHeld = 0;
    bool busy = false;   // a request is in service
    size_t serving = 0;  // the bytes of that request, held by whoever serves it
    bool pinned = false;
    bool parked = false;  // its request waits on the loop thread, watched for a hang-up
    bool waitingForRoom = false;
    size_t roomWanted = 0;  // what more of the shared budget its next read needs
    Admission::Room room = Admission::Room::Never;
    Clock::time_point since{};  // became idle, or its frame or reply last made progress
    Interest interest = Interest::None;
    size_t drawn = 0;  // bytes drawn from the shared budget
};

FrameServer::FrameServer(Handler& handler, ServerLimits limits)
    : handler_(handler),
      limits_(limits),
      admission_(limits.maxConnections, limits.maxConnectionsPerUser),
      budget_(limits.allowancePerConnection, limits.sharedBudget),
      scratch_(kReadPerRound),
      events_(limits.maxConnections + 3) {
    admission_.setReserve(limits.reservedPlaces, limits.privilegedUsers);
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!wake_.valid() || !epoll_.valid() || !watch(epoll_.get(), wake_.get(), kWakeTag)) {
        epoll_.reset();
    }
}

FrameServer::~FrameServer() = default;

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
                if (!flush(connection)) return false;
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
        auto connection =
            std::make_unique<Connection>(id, std::move(socket), peer, limits_.maxRequestBody);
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
    ConnectionId id = connection.id;
    if (connection.interest != Interest::None) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.fd.get(), nullptr);
    }
    admission_.remove(id);
    deadlines_.clear(id);
    budget_.redraw(connection.peer.uid, &connection.drawn, 0);
    connections_.erase(id);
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
    event.data.u64 = connection.id;
    if (::epoll_ctl(epoll_.get(), op, connection.fd.get(),
                    op == EPOLL_CTL_DEL ? nullptr : &event) != 0) {
        return false;
    }
    connection.interest = interest;
    return true;
}

void FrameServer::settle(Connection& connection) {
    // While a request is in service elsewhere the socket is left out of the loop altogether:
    // even a hang-up would otherwise be reported over and over with nothing to do about it. A
    // connection that waits for room, or whose request waits on the loop thread (parked), is
    // watched for its peer's going alone, which closes it at once (closeHungUp).
    Interest interest = Interest::Read;
    if (connection.busy ? connection.parked : connection.waitingForRoom) {
        interest = Interest::HangUp;
    } else if (connection.busy) {
        interest = Interest::None;
    } else if (!connection.output.empty()) {
        interest = Interest::Write;
    }
    if (!setInterest(connection, interest)) {
        // A connection the loop cannot watch would sit unserved: it is closed instead.
        close(connection);
        return;
    }
    // Bytes already read wait for no event: the loop takes them before it sleeps again.
    if (interest == Interest::Read && !connection.carried.empty()) {
        carrying_.push_back(connection.id);
    }

    if (!connection.output.empty()) {
        if (!deadlines_.has(connection.id)) {
            deadlines_.set(connection.id, Clock::now() + limits_.replyDeadline);
        }
    } else if (!connection.input.begun()) {
        deadlines_.clear(connection.id);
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
    size_t held = connection.input.held() + connection.carried.capacity() + connection.outputHeld +
                  connection.serving;
    budget_.redraw(connection.peer.uid, &connection.drawn, budget_.drawFor(held));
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
            // or its user's draw on the shared budget, or the connection waits until others
            // give some back.
            size_t after = connection.input.heldAfter(want) + connection.outputHeld +
                           connection.serving + (headerKnown ? 0 : want);
            size_t draw = budget_.drawFor(after);
            if (draw > connection.drawn &&
                !budget_.fits(connection.peer.uid, draw - connection.drawn)) {
                connection.waitingForRoom = true;
                connection.roomWanted = draw - connection.drawn;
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
        if (begins) deadlines_.set(connection.id, Clock::now() + limits_.frameDeadline);
        recharge(connection);
        if (!connection.input.complete()) continue;

        FrameHeader header;
        Parcel data;
        if (connection.input.take(&header, &data) != OK || header.kind != FrameKind::Transaction) {
            return false;
        }
        deadlines_.clear(connection.id);
        // The request's bytes stay counted against the connection while it is in service.
        connection.busy = true;
        connection.serving = header.bodySize();
        recharge(connection);
        handler_.onRequest(RequestSource{connection.id, connection.peer, connection.fd.get(),
                                         !connection.carried.empty()},
                           header, data);
    }
    return true;
}

bool FrameServer::flush(Connection& connection) {
    while (!connection.output.empty()) {
        Connection::Pending& pending = connection.output.front();
        if (pending.held != nullptr) {
            OutgoingFrame& frame = pending.held->frame;
            size_t before = frame.sent();
            if (!frame.sendNow(connection.fd.get())) return false;
            if (frame.sent() > before) connection.since = Clock::now();
            if (!frame.done()) break;
            if (pending.own) connection.outputHeld -= pending.held->bytes;
            connection.output.pop_front();
            continue;
        }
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
    if (connection.output.empty()) deadlines_.clear(connection.id);
    recharge(connection);
    return true;
}

OutgoingFrame FrameServer::replyFor(StatusCode status, const Parcel& reply, bool withTypes) {
    static const Parcel kEmpty;
    if (status == OK && reply.error() != OK) status = reply.error();
    FrameHeader header;
    header.kind = FrameKind::Reply;
    header.codeOrStatus = static_cast<uint32_t>(status);
    header.withTypes = withTypes;
    return OutgoingFrame(header, status == OK ? reply : kEmpty);
}

void FrameServer::reply(const RequestSource& source, StatusCode status, const Parcel& reply,
                        bool withTypes) {
    ConnectionLease(*this, source)
        .giveBack(sendReply(source.fd, replyFor(status, reply, withTypes)));
}

Completion FrameServer::sendReply(int fd, OutgoingFrame frame) {
    Completion completion;
    if (!frame.sendNow(fd)) {
        completion.failed = true;
    } else if (!frame.done()) {
        completion.frame = std::make_shared<const std::vector<uint8_t>>(frame.rest());
    }
    return completion;
}

Completion FrameServer::sendReply(int fd, StatusCode status, Parcel&& reply, bool withTypes) {
    OutgoingFrame frame = replyFor(status, reply, withTypes);
    if (!frame.sendsFrom(reply)) return sendReply(fd, frame);  // a failure's empty parcel
    Completion completion;
    if (!frame.sendNow(fd)) {
        completion.failed = true;
    } else if (!frame.done()) {
        completion.held = std::make_unique<HeldReply>(std::move(reply), frame);
    }
    return completion;
}

void FrameServer::replyFrame(const RequestSource& source, Frame frame) {
    Completion completion;
    const std::vector<uint8_t>& bytes = *frame;
    while (completion.sent < bytes.size()) {
        ssize_t n = ::send(source.fd, bytes.data() + completion.sent,
                           bytes.size() - completion.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            completion.failed = errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
        completion.sent += static_cast<size_t>(n);
    }
    if (completion.sent < bytes.size()) {
        completion.frame = std::move(frame);
        completion.own = false;
    }
    ConnectionLease(*this, source).giveBack(std::move(completion));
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
        connection.parked = false;
        connection.serving = 0;
        bool keep = !completion.failed;
        try {
            if (keep) {
                connection.since = Clock::now();
                // Nothing is carried while another thread may read: the loop's own was empty.
                if (!completion.carried.empty()) {
                    connection.carried = std::move(completion.carried);
                }
                if (completion.held != nullptr) {
                    // All of its parcel stays until the rest is out, and counts so.
                    size_t size = completion.held->bytes;
                    connection.output.push_back({nullptr, 0, true, std::move(completion.held)});
                    connection.outputHeld += size;
                } else if (completion.frame != nullptr) {
                    size_t size = completion.frame->size();
                    connection.output.push_back(
                        {std::move(completion.frame), completion.sent, completion.own, nullptr});
                    if (completion.own) connection.outputHeld += size;
                }
                keep = flush(connection);
            }
        } catch (const std::bad_alloc&) {
            keep = false;
        }
        if (keep) {
            settle(connection);
        } else {
            close(connection);
        }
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
            if (connection.carried.empty() || connection.interest != Interest::Read) return true;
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
        if (!budget_.fits(connection.peer.uid, connection.roomWanted)) {
            waitingForRoom_.push_back(id);
            continue;
        }
        connection.waitingForRoom = false;
        settle(connection);
    }
}

ConnectionLease::~ConnectionLease() {
    if (server_ != nullptr) giveBack(Completion{0, nullptr, 0, true, true});
}

void ConnectionLease::giveBack(Completion completion) {
    if (server_ == nullptr) return;
    completion.connection = source_.connection;
    FrameServer* server = server_;
    server_ = nullptr;
    server->finish(std::move(completion));
}

}  // namespace kelvo
