// The serving side of a socket: one thread, an epoll loop over non-blocking connections, with
// limits, deadlines and a memory budget that no peer can get around.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ipc/Socket.h"
#include "platform/ipc/Wire.h"
#include "platform/ipc/server/Admission.h"
#include "platform/ipc/server/Deadlines.h"
#include "platform/ipc/server/MemoryBudget.h"

struct epoll_event;

namespace kelvo {

struct ServerLimits {
    size_t maxConnections = 1024;
    size_t maxConnectionsPerUser = 256;
    // The last places, kept for the privileged users (root and the server's own): no other
    // user can take them, and those users have no share of pinned connections.
    size_t reservedPlaces = 0;
    std::vector<uid_t> privilegedUsers;
    // The largest request body (data and object table); a larger frame closes the connection.
    size_t maxRequestBody = kMaxFrameBody;
    // What a connection may hold (requests being read or in service, replies not yet taken)
    // before it draws on the budget that all connections share (MemoryBudget).
    size_t allowancePerConnection = 64 * 1024;
    size_t sharedBudget = 32 * 1024 * 1024;
    // From the first byte of a frame to its last, and from a reply's queueing until the peer
    // has taken all of it.
    std::chrono::milliseconds frameDeadline{5000};
    std::chrono::milliseconds replyDeadline{5000};
};

// An encoded reply frame; a frame that many peers are sent at once is shared between them.
using Frame = std::shared_ptr<const std::vector<uint8_t>>;

// What the server knows of the peer whose request is being served.
struct RequestSource {
    ConnectionId connection = 0;
    PeerCredentials peer;
    // The connection's socket: valid until the request is answered, for a service that wants
    // to see whether its caller still waits.
    int fd = -1;
    // Bytes that came after this request were read with it and wait in the loop, so nothing
    // but the loop may read the connection's next request.
    bool followed = false;
};

// A reply that the socket did not take whole, kept with the parcel it is sent from: the rest
// goes out from the parcel itself, never from a copy beside it.
struct HeldReply {
    HeldReply(Parcel&& reply, const OutgoingFrame& sending)
        : parcel(std::move(reply)),
          frame(sending, parcel),
          bytes(frame.size() - parcel.dataSize() + parcel.storageSize()) {}
    Parcel parcel;
    OutgoingFrame frame;
    const size_t bytes;  // what it holds, all of the parcel's room included
};

// What whoever served a request hands back to the loop with its connection.
struct Completion {
    ConnectionId connection = 0;
    Frame frame;          // the reply, when the socket did not take all of it; null otherwise
    size_t sent = 0;      // bytes of frame already sent
    bool own = true;      // frame is counted against the connection; a shared frame is not
    bool failed = false;  // the peer has gone or broke the rules: the connection is closed
    // Bytes of the connection's next request that were read already.
    std::vector<uint8_t> carried{};
    // Instead of frame: the reply with its parcel, when it was sent from a parcel of its own.
    std::unique_ptr<HeldReply> held{};

    // Nothing of the reply is left to send (or the connection failed).
    bool nothingLeft() const { return frame == nullptr && held == nullptr; }
};

class FrameServer {
  public:
    class Handler {
      public:
        virtual ~Handler() = default;
        // A whole transaction frame. The handler answers it with reply() or replyFrame(), or
        // through a ConnectionLease, now or later from any thread; until it does, nothing
        // more is read from that connection.
        virtual void onRequest(const RequestSource& source, const FrameHeader& header,
                               Parcel& data) = 0;
        // The connection is closed: its peer left, broke the rules or made room.
        virtual void onClosed(ConnectionId connection) = 0;
        // Called on the loop thread after each round of events.
        virtual void afterEvents() {}
        // The latest time by which the handler wants afterEvents() called, though nothing
        // happens; Clock::time_point::max() when it waits for nothing.
        virtual Clock::time_point wakeAt() const { return Clock::time_point::max(); }
    };

    FrameServer(Handler& handler, ServerLimits limits);
    ~FrameServer();
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;

    // Binds the socket. ALREADY_EXISTS when the name is taken, DEAD_OBJECT for other failures.
    StatusCode listen(const std::string& socketName);
    // Instead of listen: serves on fd, a non-blocking listening socket, and owns it.
    StatusCode listenOn(int fd);
    // Takes a connected socket as a connection of peer, as if it had been accepted: how tests
    // drive the loop over socket pairs. Before run(), or on the loop thread.
    bool adopt(int fd, const PeerCredentials& peer);
    // Serves until stop() or until stopFd, when given, becomes readable. After the latter it
    // may be called again, once the caller has read what made stopFd readable. DEAD_OBJECT at
    // once when the loop cannot be set up or stopFd cannot be watched.
    StatusCode run(int stopFd = -1);
    // Ends run() soon; from any thread.
    void stop();
    bool stopping() const { return stopping_; }

    // Answers the request in service from source; from any thread. The reply goes out on the
    // answering thread at once, as far as the socket takes it: while a request is in service
    // the loop leaves its connection alone, and only learns that it may read again. The
    // reply's type table goes with it when withTypes is set (the request asked for one).
    void reply(const RequestSource& source, StatusCode status, const Parcel& reply,
               bool withTypes = false);
    void replyFrame(const RequestSource& source, Frame frame);
    // Gives a connection in service back to the loop; from any thread.
    void finish(Completion completion);
    // From the loop thread: the connection holds something that others rely on and is never
    // closed to make room, nor counted against its user's limit but against its user's share
    // of pinned connections, which mayPin() tells has room.
    void pin(ConnectionId connection);
    bool mayPin(ConnectionId connection) const { return admission_.mayPin(connection); }
    // From the loop thread, for a request in service that the handler answers later on the
    // loop thread: until it does, the connection's hang-up is watched for, and closes it
    // (onClosed), after which the handler must not answer the request.
    void park(ConnectionId connection);

    // The reply frame for status and reply: a failed transaction answers with an empty
    // parcel, whatever the service left in it.
    static OutgoingFrame replyFor(StatusCode status, const Parcel& reply, bool withTypes = false);
    // Sends what the socket takes of frame at once; what is left, or the peer's going, is for
    // the loop.
    static Completion sendReply(int fd, OutgoingFrame frame);
    // The same for a reply whose parcel is given up: what is left is sent from the parcel,
    // which the loop keeps until then.
    static Completion sendReply(int fd, StatusCode status, Parcel&& reply, bool withTypes);

  private:
    struct Connection;
    enum class Interest { None, Read, Write, HangUp };

    void serveEvent(const epoll_event& event);
    void closeHungUp(const epoll_event& event);
    void acceptSome();
    void admit(int fd, const PeerCredentials& peer);
    void close(Connection& connection);
    bool readFrom(Connection& connection);
    bool flush(Connection& connection);
    void settle(Connection& connection);
    bool setInterest(Connection& connection, Interest interest);
    void recharge(Connection& connection);
    void takeCompletions();
    void expireDeadlines();
    void resumeWaitingForRoom();
    void readCarried();
    void pauseAccepting();
    void resumeAccepting();
    int waitForEvents(epoll_event* events, int capacity, bool served);
    int nextTimeout() const;
    void wake();
    // Runs step for the connection, closing it when step fails or runs out of memory, and
    // then takes the answers that came meanwhile and settles it.
    template <typename Step>
    void step(ConnectionId id, Step step);

    Handler& handler_;
    ServerLimits limits_;
    UniqueFd listener_;
    UniqueFd epoll_;
    UniqueFd wake_;  // an eventfd: completions and stop
    BriefPoll briefPoll_;
    std::atomic<bool> stopping_{false};
    std::thread::id loopThread_;

    std::unordered_map<ConnectionId, std::unique_ptr<Connection>> connections_;
    ConnectionId nextId_ = 1;
    Admission admission_;
    Deadlines deadlines_;
    MemoryBudget budget_;
    std::vector<ConnectionId> waitingForRoom_;
    std::vector<ConnectionId> carrying_;  // answered, with bytes of a next request read
    Clock::time_point acceptPausedUntil_{};
    bool listening_ = false;  // the listener is among the loop's events
    int watchedStop_ = -1;    // the stop descriptor among the loop's events
    std::vector<uint8_t> scratch_;
    // Room for an event of every descriptor the loop watches, so that one wait sees every
    // hang-up that came before any request it reports.
    std::vector<epoll_event> events_;

    std::mutex completionsLock_;
    std::vector<Completion> completions_;
};

// The right to use a connection's socket while a request of it is in service: the loop leaves
// the socket alone meanwhile, so the holder alone may send the reply and read what follows.
// Giving the lease back returns the connection to the loop; a lease dropped without being
// given back (its holder failed) closes the connection.
class ConnectionLease {
  public:
    ConnectionLease(FrameServer& server, const RequestSource& source)
        : server_(&server), source_(source) {}
    ConnectionLease(ConnectionLease&& other) noexcept
        : server_(other.server_), source_(other.source_) {
        other.server_ = nullptr;
    }
    ConnectionLease& operator=(ConnectionLease&&) = delete;
    ConnectionLease(const ConnectionLease&) = delete;
    ~ConnectionLease();

    const RequestSource& source() const { return source_; }
    int fd() const { return source_.fd; }
    FrameServer& server() const { return *server_; }
    // The request now in service was followed by bytes that the loop holds: only the loop
    // may read the next one.
    void setFollowed(bool followed) { source_.followed = followed; }
    void giveBack(Completion completion);

  private:
    FrameServer* server_;
    RequestSource source_;
};

}  // namespace kelvo
