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
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ipc/Socket.h"
#include "platform/ipc/Wire.h"
#include "platform/ipc/server/Admission.h"

struct epoll_event;

namespace kelvo {

struct ServerLimits {
    size_t maxConnections = 1024;
    size_t maxConnectionsPerUser = 256;
    // The largest request body (data and object table); a larger frame closes the connection.
    size_t maxRequestBody = kMaxFrameBody;
    // What a connection may hold, input and unsent replies together, before it draws on the
    // budget that all connections share; past that budget nobody's input is read until room
    // comes back.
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

class FrameServer {
  public:
    class Handler {
      public:
        virtual ~Handler() = default;
        // A whole transaction frame. The handler answers it with reply() or replyFrame(), now
        // or later from any thread; until it does, nothing more is read from that connection.
        virtual void onRequest(const RequestSource& source, const FrameHeader& header,
                               Parcel& data) = 0;
        // The connection is closed: its peer left, broke the rules or made room.
        virtual void onClosed(ConnectionId connection) = 0;
        // Called on the loop thread after each round of events.
        virtual void afterEvents() {}
    };

    FrameServer(Handler& handler, ServerLimits limits);
    ~FrameServer();
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;

    // Binds the socket. ALREADY_EXISTS when the name is taken, DEAD_OBJECT for other failures.
    StatusCode listen(const std::string& socketName);
    // Instead of listen: serves on fd, a non-blocking listening socket, and owns it.
    StatusCode adopt(int fd);
    // Serves until stop() or until stopFd, when given, becomes readable. After the latter it
    // may be called again, once the caller has read what made stopFd readable.
    void run(int stopFd = -1);
    // Ends run() soon; from any thread.
    void stop();

    // Answers the request in service from source; from any thread. The reply goes out on the
    // answering thread at once, as far as the socket takes it: while a request is in service
    // the loop leaves its connection alone, and only learns that it may read again.
    void reply(const RequestSource& source, StatusCode status, const Parcel& reply);
    void replyFrame(const RequestSource& source, Frame frame);
    // The same, from a thread that can serve the connection's next request too: when the reply
    // went out whole and a next request of at most kLingerFrame bytes comes whole within
    // linger, it is taken here (true) and the connection stays in service, without a round
    // through the loop. Otherwise the connection goes back to the loop (false).
    static constexpr size_t kLingerFrame = 4096;
    bool replyAndTakeNext(const RequestSource& source, StatusCode status, const Parcel& reply,
                          std::chrono::milliseconds linger, FrameHeader* next, Parcel* nextData);
    // From the loop thread: the connection holds something that others rely on and is never
    // closed to make room.
    void pin(ConnectionId connection);

  private:
    struct Connection;
    enum class Interest { None, Read, Write };

    void acceptSome();
    void admit(int fd, const PeerCredentials& peer);
    void close(Connection& connection);
    bool readFrom(Connection& connection);
    bool flush(Connection& connection);
    void settle(Connection& connection);
    void setInterest(Connection& connection, Interest interest);
    void setDeadline(Connection& connection, Clock::time_point deadline);
    void recharge(Connection& connection);
    void takeCompletions();
    void expireDeadlines();
    void resumeWaitingForRoom();
    void readCarried();
    void pauseAccepting();
    int waitForEvents(epoll_event* events, int capacity, bool served);
    int nextTimeout() const;
    void wake();

    Handler& handler_;
    const ServerLimits limits_;
    UniqueFd listener_;
    UniqueFd epoll_;
    UniqueFd wake_;  // an eventfd: completions and stop
    BriefPoll briefPoll_;
    std::atomic<bool> stopping_{false};
    std::thread::id loopThread_;

    std::unordered_map<ConnectionId, std::unique_ptr<Connection>> connections_;
    ConnectionId nextId_ = 1;
    Admission admission_;
    std::set<std::pair<Clock::time_point, ConnectionId>> deadlines_;
    std::vector<ConnectionId> waitingForRoom_;
    std::vector<ConnectionId> carrying_;  // answered, with bytes of a next request read
    size_t sharedUsed_ = 0;
    Clock::time_point acceptPausedUntil_{};
    bool listening_ = false;
    std::vector<uint8_t> scratch_;

    struct Completion {
        ConnectionId connection;
        Frame frame;  // null once all of it was sent
        size_t sent;  // bytes of frame already sent
        bool own;
        bool failed;  // the peer has gone
        // Bytes a worker read while it waited for the next request that were not one whole
        // small request: the loop takes them as the start of what the connection sends next.
        std::vector<uint8_t> carried{};
    };
    // Sends what it can of frame at once; the rest, and the news that the request is answered,
    // go to the loop unless keepInService, when all was sent, leaves the connection busy.
    bool sendDirect(const RequestSource& source, Completion* completion);
    void complete(const RequestSource& source, Frame frame, bool own);
    void handBack(Completion completion);
    std::mutex completionsLock_;
    std::vector<Completion> completions_;
};

}  // namespace kelvo
