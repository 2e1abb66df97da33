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
#include "platform/ipc/server/Connection.h"
#include "platform/ipc/server/Deadlines.h"
#include "platform/ipc/server/DescriptorBudget.h"
#include "platform/ipc/server/MemoryBudget.h"
#include "platform/ipc/server/Reply.h"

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
    // Whether peers may send the frames that hold and let go of objects (a host's peers may; a
    // service manager's may not, and such a frame is malformed to it).
    bool referenceFrames = false;
    // Whether peers may send numbered transactions, several of a connection in service at
    // once; to a server that takes none, such a frame is malformed.
    bool numberedFrames = false;
    // What the descriptors peers send may hold of the process; none by default, and then
    // every descriptor a peer sends is closed unseen and its frame is malformed.
    DescriptorLimits descriptors;
};

class FrameServer : public ConnectionOwner {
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
    bool stopping() const override { return stopping_; }

    // Answers the request in service from source; from any thread. The reply goes out on the
    // answering thread at once, as far as the socket takes it: while a request is in service
    // the loop leaves its connection alone, and only learns that it may read again. The
    // reply's type table goes with it when withTypes is set (the request asked for one).
    void reply(const RequestSource& source, StatusCode status, const Parcel& reply,
               bool withTypes = false);
    void replyFrame(const RequestSource& source, Frame frame);
    // Ends the service of a request that has no answer (a frame that lets go of an object).
    void acknowledge(const RequestSource& source);
    // Sends frame to the connection as soon as it has nothing else to send, unasked; from any
    // thread. Nothing when the connection has closed.
    void notify(ConnectionId connection, Frame frame);
    // For a numbered request in service: gives its connection back to the loop at once, which
    // reads on meanwhile; the connection is not closed to make room until every such request
    // is answered, with answer() (from any thread), by its reply frame, or by null when it has
    // none. The request's bytes (requestBytes, its body) stay counted against the connection
    // until then.
    void detach(const RequestSource& source);
    void answer(ConnectionId connection, Frame reply, size_t requestBytes);
    // The same with the reply and its parcel, which holds descriptors sent with its first byte.
    void answer(ConnectionId connection, std::unique_ptr<HeldReply> reply, size_t requestBytes);
    // Gives a connection in service back to the loop; from any thread.
    void finish(Completion completion) override;
    // The charge for the descriptors of a request that user's connection brought and that was
    // read off the loop (see DescriptorBudget); null when they do not fit, or the server takes
    // none. From any thread.
    std::shared_ptr<void> chargeDescriptors(uid_t user, const Parcel& data);
    // From the loop thread: the connection holds something that others rely on and is never
    // closed to make room, nor counted against its user's limit but against its user's share
    // of pinned connections, which mayPin() tells has room.
    void pin(ConnectionId connection);
    bool mayPin(ConnectionId connection) const { return admission_.mayPin(connection); }
    // From the loop thread, for a request in service that the handler answers later on the
    // loop thread: until it does, the connection's hang-up is watched for, and closes it
    // (onClosed), after which the handler must not answer the request.
    void park(ConnectionId connection);

  private:
    using Interest = Connection::Interest;

    void serveEvent(const epoll_event& event);
    void closeHungUp(const epoll_event& event);
    void acceptSome();
    void admit(int fd, const PeerCredentials& peer);
    void close(Connection& connection);
    bool readFrom(Connection& connection);
    void settle(Connection& connection);
    bool setInterest(Connection& connection, Interest interest);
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
    DescriptorBudget descriptorBudget_;
    std::vector<ConnectionId> waitingForRoom_;
    std::vector<ConnectionId> carrying_;  // answered, with bytes of a next request read
    Clock::time_point acceptPausedUntil_{};
    bool listening_ = false;  // the listener is among the loop's events
    int watchedStop_ = -1;    // the stop descriptor among the loop's events
    std::vector<uint8_t> scratch_;
    const ConnectionShared shared_;  // what every connection holds a reference to
    // Room for an event of every descriptor the loop watches, so that one wait sees every
    // hang-up that came before any request it reports.
    std::vector<epoll_event> events_;

    std::mutex completionsLock_;
    std::vector<Completion> completions_;
    struct Notice {
        ConnectionId connection;
        Frame frame;
        bool answers;                       // ends a detached request
        size_t requestBytes;                // which held this much
        std::unique_ptr<HeldReply> held{};  // instead of frame
    };
    std::vector<Notice> notices_;
};

}  // namespace kelvo
