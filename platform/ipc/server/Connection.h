// One peer's connection as the loop serves it: the frame being read, the bytes read past it,
// the replies queued for the peer, and what all of that draws on the server's budget and which
// deadline it is on. The connection keeps its own draw and deadline, so the loop never does
// their bookkeeping; the loop decides only when to read, write and close.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <vector>

#include "platform/ipc/Socket.h"
#include "platform/ipc/Wire.h"
#include "platform/ipc/server/Admission.h"
#include "platform/ipc/server/Deadlines.h"
#include "platform/ipc/server/DescriptorBudget.h"
#include "platform/ipc/server/MemoryBudget.h"
#include "platform/ipc/server/Reply.h"

namespace kelvo {

// What every connection of one server shares. Threads: the loop's alone, as are connections.
struct ConnectionShared {
    MemoryBudget& budget;
    Deadlines& deadlines;
    std::vector<uint8_t>& scratch;  // the loop's read buffer; a read never asks for more
    size_t maxRequestBody;
    std::chrono::milliseconds frameDeadline;
    std::chrono::milliseconds replyDeadline;
    bool referenceFrames;  // Acquire and Release are requests, not malformed frames
    bool numberedFrames;   // numbered transactions are requests, not malformed frames
    // What the descriptors that come may hold; null when none are taken.
    DescriptorBudget* descriptors;
};

class Connection {
  public:
    // What the loop watches the socket for.
    enum class Interest { None, Read, Write, HangUp };

    Connection(ConnectionId id, UniqueFd socket, PeerCredentials peer,
               const ConnectionShared& shared);
    // Gives back its draw on the budget and its deadline.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    enum class Read {
        Going,        // read what came, or nothing yet; the socket stays open
        Request,      // a whole request, in service from now on
        WaitForRoom,  // its next read does not fit the budget: not read until roomWanted() fits
        Close,        // the peer has gone, or sent a malformed or oversized frame
    };
    // Reads at most `fair` bytes, from what was carried first and then from the socket, until
    // a whole request has come: it is then in service, and *header and *data hold it.
    Read read(size_t fair, FrameHeader* header, Parcel* data);
    // Sends what the socket takes of the replies queued; false when the peer has gone.
    bool flush();
    // The request in service has been answered: what is left of its reply is queued, what was
    // read of the next request carried. False when the connection is to be closed.
    bool complete(Completion completion);
    // Queues a frame behind what is queued already: one the peer did not ask for, or (answers)
    // the reply to a numbered request in service of requestBytes, which may be null when there
    // is none, or held instead. False when the connection is to be closed.
    bool queueNotice(Frame frame, bool answers = false, size_t requestBytes = 0,
                     std::unique_ptr<HeldReply> held = nullptr);
    // After a change: the deadline it is on, and whether and since when it may make room.
    void settle();

    RequestSource source() const { return RequestSource{id_, peer_, fd_.get(), !carried_.empty()}; }
    Interest wanted() const;
    Admission::Room room() const { return room_; }
    Clock::time_point since() const { return since_; }
    bool hasCarried() const { return !carried_.empty(); }
    size_t roomWanted() const { return roomWanted_; }

    ConnectionId id() const { return id_; }
    int fd() const { return fd_.get(); }
    const PeerCredentials& peer() const { return peer_; }

    // Set by the loop.
    bool busy = false;    // a request is in service
    bool parked = false;  // its request waits on the loop thread, watched for a hang-up
    bool pinned = false;  // holds something others rely on: never closed to make room
    bool waitingForRoom = false;
    Interest interest = Interest::None;  // what the loop watches now

  private:
    struct Pending {
        Frame frame;
        size_t sent;
        bool own;  // counted against this connection; shared frames are their producer's
        std::unique_ptr<HeldReply> held;  // instead of frame
    };
    void recharge();

    const ConnectionId id_;
    const UniqueFd fd_;
    const PeerCredentials peer_;
    const ConnectionShared& shared_;
    FrameAssembler input_;
    // Bytes read past the last frame: the start of the next one, taken before the socket.
    std::vector<uint8_t> carried_;
    // Descriptors that came with the last of carried_'s bytes.
    std::vector<UniqueFd> carriedDescriptors_;
    std::deque<Pending> output_;
    size_t outputHeld_ = 0;
    size_t serving_ = 0;  // the bytes of the request in service, held by whoever serves it
    size_t numberedInService_ = 0;  // detached numbered requests not answered yet
    size_t numberedHeld_ = 0;       // and their bytes
    size_t drawn_ = 0;              // bytes drawn from the shared budget
    size_t roomWanted_ = 0;
    Admission::Room room_ = Admission::Room::Never;
    Clock::time_point since_{};  // became idle, or its frame or reply last made progress
};

}  // namespace kelvo
