// Replies: the frames a server sends back, what whoever served a request hands back to the
// loop with its connection, and the lease under which a thread other than the loop may send a
// reply itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/Socket.h"
#include "platform/ipc/Wire.h"

namespace kelvo {

using ConnectionId = uint64_t;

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
    // The request was numbered, with this call: its reply is numbered alike.
    bool numbered = false;
    uint64_t call = 0;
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
    // Bytes of the connection's next request that were read already, and descriptors that
    // came with the last of them.
    std::vector<uint8_t> carried{};
    std::vector<UniqueFd> carriedDescriptors{};
    // Instead of frame: the reply with its parcel, when it was sent from a parcel of its own.
    std::unique_ptr<HeldReply> held{};
    // The request, numbered, stays in service after the connection goes back to the loop; its
    // answer comes later (FrameServer::answer).
    bool detached = false;

    // Nothing of the reply is left to send (or the connection failed).
    bool nothingLeft() const { return frame == nullptr && held == nullptr; }
};

// The reply frame for status and reply: a failed transaction answers with an empty parcel,
// whatever the service left in it. The reply's type table goes with it when withTypes is set
// (the request asked for one).
// A reply to a numbered request of to bears its call.
OutgoingFrame replyFrameFor(StatusCode status, const Parcel& reply, bool withTypes = false,
                            const RequestSource* to = nullptr);
// The same as bytes of its own, for a reply that the loop sends.
Frame encodeReply(StatusCode status, const Parcel& reply, bool withTypes, const RequestSource& to);
// Send what the socket takes at once, without waiting; what is left, or the peer's going, is
// for the loop. The second sends a reply whose parcel it is given: what is left goes from the
// parcel, which the loop keeps until then. The third sends a frame shared between peers.
Completion sendReply(int fd, OutgoingFrame frame);
Completion sendReply(int fd, StatusCode status, Parcel&& reply, bool withTypes);
Completion sendShared(int fd, Frame frame);

// The loop that owns the connections, as a lease sees it. Threads: both from any thread.
class ConnectionOwner {
  public:
    // Takes the connection of completion back, with what is left of its reply.
    virtual void finish(Completion completion) = 0;
    virtual bool stopping() const = 0;

  protected:
    ~ConnectionOwner() = default;
};

// The right to use a connection's socket while a request of it is in service: the loop leaves
// the socket alone meanwhile, so the holder alone may send the reply and read what follows.
// Giving the lease back returns the connection to the loop; a lease dropped without being
// given back (its holder failed) closes the connection. Threads: a lease is for one thread at
// a time, and may move between threads.
class ConnectionLease {
  public:
    ConnectionLease(ConnectionOwner& owner, const RequestSource& source)
        : owner_(&owner), source_(source) {}
    ConnectionLease(ConnectionLease&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), source_(other.source_) {}
    ConnectionLease& operator=(ConnectionLease&&) = delete;
    ConnectionLease(const ConnectionLease&) = delete;
    ~ConnectionLease();

    const RequestSource& source() const { return source_; }
    int fd() const { return source_.fd; }
    // Whether the server the connection goes back to is stopping.
    bool serverStopping() const { return owner_ != nullptr && owner_->stopping(); }
    // The request now in service was followed by bytes that the loop holds: only the loop
    // may read the next one.
    void setFollowed(bool followed) { source_.followed = followed; }
    void giveBack(Completion completion);

  private:
    ConnectionOwner* owner_;
    RequestSource source_;
};

}  // namespace kelvo
