// Replies sent on the thread that made them, and leases handed back to the loop.
#include "platform/ipc/server/Reply.h"

#include <sys/socket.h>

#include <cerrno>

namespace kelvo {

namespace {

// A failure carries nothing, but for a service's error to a caller that reads it.
const Parcel& replyHeaderFor(StatusCode status, const Parcel& reply, bool withTypes,
                             const RequestSource* to, FrameHeader* header) {
    static const Parcel kEmpty;
    // An OK status gives way to the parcel's own error, so the header carries that error and,
    // unless it is SERVICE_ERROR, the parcel is dropped for an empty one.
    if (status == OK && reply.error() != OK) status = reply.error();
    header->kind = FrameKind::Reply;
    header->codeOrStatus = static_cast<uint32_t>(status);
    header->withTypes = withTypes;
    // Only a reply to a numbered request bears a call; any other reply has call 0.
    header->numbered = to != nullptr && to->numbered;
    header->call = header->numbered ? to->call : 0;
    // kEmpty is static, so the reference returned outlives this call.
    return status == OK || status == SERVICE_ERROR ? reply : kEmpty;
}

}  // namespace

OutgoingFrame replyFrameFor(StatusCode status, const Parcel& reply, bool withTypes,
                            const RequestSource* to) {
    FrameHeader header;
    const Parcel& sent = replyHeaderFor(status, reply, withTypes, to, &header);
    return OutgoingFrame(header, sent);
}

Frame encodeReply(StatusCode status, const Parcel& reply, bool withTypes, const RequestSource& to) {
    FrameHeader header;
    const Parcel& sent = replyHeaderFor(status, reply, withTypes, &to, &header);
    return std::make_shared<const std::vector<uint8_t>>(encodeFrame(header, sent));
}

Completion sendReply(int fd, OutgoingFrame frame) {
    Completion completion;
    if (!frame.sendNow(fd)) {
        completion.failed = true;
    } else if (!frame.done()) {
        completion.frame = std::make_shared<const std::vector<uint8_t>>(frame.rest());
    }
    return completion;
}

Completion sendReply(int fd, StatusCode status, Parcel&& reply, bool withTypes) {
    OutgoingFrame frame = replyFrameFor(status, reply, withTypes);
    // When the frame is not sent from reply, nothing needs to keep the parcel, so the plain
    // overload sends it.
    if (!frame.sendsFrom(reply)) return sendReply(fd, frame);  // a failure's empty parcel
    Completion completion;
    if (!frame.sendNow(fd)) {
        completion.failed = true;
    } else if (!frame.done()) {
        // Moving reply into the HeldReply keeps the bytes the frame still points at alive until
        // the loop sends the rest.
        completion.held = std::make_unique<HeldReply>(std::move(reply), frame);
    }
    return completion;
}

Completion sendShared(int fd, Frame frame) {
    Completion completion;
    const std::vector<uint8_t>& bytes = *frame;
    // Sends until every byte is out, retrying on EINTR; would-block stops the loop without
    // failing, while any other error marks the connection failed.
    while (completion.sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + completion.sent, bytes.size() - completion.sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            completion.failed = errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
        completion.sent += static_cast<size_t>(n);
    }
    // A partial send hands the same shared frame to the loop with sent as its offset; own is false
    // so it is not counted against the connection.
    if (completion.sent < bytes.size()) {
        completion.frame = std::move(frame);
        completion.own = false;
    }
    return completion;
}

ConnectionLease::~ConnectionLease() {
    // A lease dropped without giveBack hands back a completion whose failed field is true, so the
    // loop closes the connection.
    if (owner_ != nullptr) giveBack(Completion{0, nullptr, 0, true, true});
}

void ConnectionLease::giveBack(Completion completion) {
    if (owner_ == nullptr) return;
    completion.connection = source_.connection;
    // exchange clears owner_ before finish, so a second giveBack or the destructor does nothing.
    std::exchange(owner_, nullptr)->finish(std::move(completion));
}

}  // namespace kelvo
