// A connection's reading, its replies, its draw on the budget and its deadline.
#include "platform/ipc/server/Connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kelvo {
namespace {

// Until a frame's header is known a read asks for this much, so that a small request takes one
// read, not two; bytes past the frame are carried to the next one.
constexpr size_t kFirstRead = 512;

}  // namespace

Connection::Connection(ConnectionId id, UniqueFd socket, PeerCredentials peer,
                       const ConnectionShared& shared)
    : id_(id),
      fd_(std::move(socket)),
      peer_(peer),
      shared_(shared),
      input_(shared.maxRequestBody) {}

Connection::~Connection() {
    shared_.budget.redraw(peer_.uid, &drawn_, 0);
    shared_.deadlines.clear(id_);
}

Connection::Interest Connection::wanted() const {
    // While a request is in service elsewhere the socket is left out of the loop altogether:
    // even a hang-up would otherwise be reported over and over with nothing to do about it. A
    // connection that waits for room, or whose request waits on the loop thread (parked), is
    // watched for its peer's going alone.
    if (busy ? parked : waitingForRoom) return Interest::HangUp;
    if (busy) return Interest::None;
    return output_.empty() ? Interest::Read : Interest::Write;
}

void Connection::recharge() {
    size_t held = input_.held() + carried_.capacity() + outputHeld_ + serving_ + numberedHeld_;
    shared_.budget.redraw(peer_.uid, &drawn_, shared_.budget.drawFor(held));
}

Connection::Read Connection::read(size_t fair, FrameHeader* header, Parcel* data) {
    size_t left = fair;
    while (left > 0 && !busy && output_.empty()) {
        const bool begins = !input_.begun();
        size_t taken = 0;
        if (!carried_.empty()) {
            taken = input_.feed(carried_.data(), carried_.size());
            carried_.erase(carried_.begin(), carried_.begin() + static_cast<std::ptrdiff_t>(taken));
            if (carried_.empty()) {
                carried_ = std::vector<uint8_t>();
                if (!carriedDescriptors_.empty()) input_.attach(std::move(carriedDescriptors_));
                carriedDescriptors_.clear();
            }
        } else {
            const bool headerKnown = input_.headerKnown();
            std::vector<uint8_t>& scratch = shared_.scratch;
            size_t want =
                std::min({headerKnown ? input_.missing() : kFirstRead, scratch.size(), left});
            // Room first: what this read may make the connection hold must fit its allowance or
            // its user's draw on the shared budget, or the connection waits until others give
            // some back.
            size_t after = input_.heldAfter(want) + outputHeld_ + serving_ + numberedHeld_ +
                           (headerKnown ? 0 : want);
            size_t draw = shared_.budget.drawFor(after);
            if (draw > drawn_ && !shared_.budget.fits(peer_.uid, draw - drawn_)) {
                waitingForRoom = true;
                roomWanted_ = draw - drawn_;
                return Read::WaitForRoom;
            }
            // A server that takes no descriptors reads without room for them: the kernel
            // closes any that come, and a frame that announced them fails.
            std::vector<UniqueFd> descriptors;
            ssize_t n = receiveWithDescriptors(fd_.get(), scratch.data(), want, 0,
                                               shared_.descriptors ? &descriptors : nullptr);
            if (n == 0) return Read::Close;  // the peer has gone
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? Read::Going : Read::Close;
            }
            taken = input_.feed(scratch.data(), static_cast<size_t>(n));
            if (taken < static_cast<size_t>(n) && input_.error() == OK) {
                carried_.assign(scratch.data() + taken, scratch.data() + n);
                carriedDescriptors_ = std::move(descriptors);
            } else if (!descriptors.empty()) {
                input_.attach(std::move(descriptors));
            }
        }
        since_ = Clock::now();
        left -= std::min(left, std::max<size_t>(taken, 1));
        if (input_.error() != OK) return Read::Close;  // a malformed or oversized frame
        if (begins) shared_.deadlines.set(id_, deadlineAfter(shared_.frameDeadline));
        recharge();
        if (!input_.complete()) continue;

        if (input_.take(header, data) != OK) return Read::Close;
        if (data->descriptorCount() > 0) {
            // Past its user's share, or what is left in all: closed at once, with the peer's
            // connection, so that no peer takes the descriptors the process needs for others.
            std::shared_ptr<void> charge = shared_.descriptors->charge(peer_.uid, *data);
            if (charge == nullptr) {
                data->clear();
                return Read::Close;
            }
            data->holdCharge(std::move(charge));
        }
        const bool holds = header->kind == FrameKind::Acquire || header->kind == FrameKind::Release;
        if ((header->kind != FrameKind::Transaction && !(holds && shared_.referenceFrames)) ||
            (header->numbered && !shared_.numberedFrames)) {
            return Read::Close;  // a frame sent the wrong way
        }
        shared_.deadlines.clear(id_);
        // The request's bytes stay counted against the connection while it is in service.
        busy = true;
        serving_ = header->bodySize();
        recharge();
        return Read::Request;
    }
    return Read::Going;
}

bool Connection::flush() {
    while (!output_.empty()) {
        Pending& pending = output_.front();
        if (pending.held != nullptr) {
            OutgoingFrame& frame = pending.held->frame;
            size_t before = frame.sent();
            if (!frame.sendNow(fd_.get())) return false;
            if (frame.sent() > before) since_ = Clock::now();
            if (!frame.done()) break;
            if (pending.own) outputHeld_ -= pending.held->bytes;
            output_.pop_front();
            continue;
        }
        const std::vector<uint8_t>& bytes = *pending.frame;
        ssize_t n = ::send(fd_.get(), bytes.data() + pending.sent, bytes.size() - pending.sent,
                           MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        pending.sent += static_cast<size_t>(n);
        since_ = Clock::now();
        if (pending.sent < bytes.size()) continue;
        if (pending.own) outputHeld_ -= bytes.size();
        output_.pop_front();
    }
    if (output_.empty()) shared_.deadlines.clear(id_);
    recharge();
    return true;
}

bool Connection::complete(Completion completion) {
    busy = false;
    parked = false;
    if (completion.detached && !completion.failed) {
        ++numberedInService_;
        numberedHeld_ += serving_;
    }
    serving_ = 0;
    if (completion.failed) return false;
    since_ = Clock::now();
    // Nothing is carried while another thread may read: the loop's own was empty.
    if (!completion.carried.empty()) {
        carried_ = std::move(completion.carried);
        carriedDescriptors_ = std::move(completion.carriedDescriptors);
    }
    if (completion.held != nullptr) {
        // All of its parcel stays until the rest is out, and counts so.
        size_t size = completion.held->bytes;
        output_.push_back({nullptr, 0, true, std::move(completion.held)});
        outputHeld_ += size;
    } else if (completion.frame != nullptr) {
        size_t size = completion.frame->size();
        output_.push_back({std::move(completion.frame), completion.sent, completion.own, nullptr});
        if (completion.own) outputHeld_ += size;
    }
    return flush();
}

bool Connection::queueNotice(Frame frame, bool answers, size_t requestBytes,
                             std::unique_ptr<HeldReply> held) {
    if (answers && numberedInService_ > 0) {
        --numberedInService_;
        numberedHeld_ -= std::min(numberedHeld_, requestBytes);
    }
    if (held != nullptr) {
        size_t size = held->bytes;
        output_.push_back({nullptr, 0, true, std::move(held)});
        outputHeld_ += size;
        return busy || flush();
    }
    if (frame == nullptr) {
        recharge();
        return true;
    }
    size_t size = frame->size();
    output_.push_back({std::move(frame), 0, true, nullptr});
    outputHeld_ += size;
    // While a request is in service its reply comes first; the loop sends both in turn.
    return busy || flush();
}

void Connection::settle() {
    if (!output_.empty()) {
        if (!shared_.deadlines.has(id_)) {
            shared_.deadlines.set(id_, deadlineAfter(shared_.replyDeadline));
        }
    } else if (!input_.begun()) {
        shared_.deadlines.clear(id_);
    }
    Admission::Room room = Admission::Room::Stalled;
    if (busy || pinned || numberedInService_ > 0) {
        room = Admission::Room::Never;
    } else if (output_.empty() && !input_.begun() && carried_.empty()) {
        room = Admission::Room::Idle;
    }
    if (room != room_) {
        if (room == Admission::Room::Idle) since_ = Clock::now();
        room_ = room;
    }
}

}  // namespace kelvo
