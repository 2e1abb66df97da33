// Transactions to a service object in another process.
#include "platform/ipc/RemoteBinder.h"

#include <poll.h>
#include <unistd.h>

#include "platform/ipc/Wire.h"

namespace kelvo {

StatusCode RemoteBinder::connect() {
    std::lock_guard lock(lock_);
    return connectLocked();
}

bool RemoteBinder::acceptsPeer(const PeerCredentials& peer) const {
    if (rule_ == PeerRule::TrustedManager) return peer.uid == 0 || peer.uid == ::geteuid();
    return peer.pid == address_.pid && peer.uid == address_.uid;
}

StatusCode RemoteBinder::connectLocked() {
    if (connection_.valid()) return OK;
    StatusCode absent = rule_ == PeerRule::TrustedManager ? NO_SERVICE_MANAGER : DEAD_OBJECT;
    UniqueFd fd(connectAbstract(address_.socketName));
    if (!fd.valid()) return absent;
    // Whoever listens under a name that is not theirs (a squatter on a dead host's name, an
    // impostor service manager) is treated as if nobody were there.
    PeerCredentials peer;
    if (!peerCredentials(fd.get(), &peer) || !acceptsPeer(peer)) return absent;
    connection_ = std::move(fd);
    return OK;
}

bool RemoteBinder::isConnected() {
    std::lock_guard lock(lock_);
    if (!connection_.valid()) return false;
    pollfd entry{connection_.get(), POLLIN, 0};
    if (::poll(&entry, 1, 0) != 0) connection_.reset();
    return connection_.valid();
}

StatusCode RemoteBinder::peerAddress(ObjectAddress* address) {
    *address = address_;
    return OK;
}

StatusCode RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                         uint32_t flags) {
    StatusCode answered = OK;
    StatusCode status = exchange(code, data, reply, flags, &answered);
    return status != OK ? status : answered;
}

StatusCode RemoteBinder::exchange(uint32_t code, const Parcel& data, Parcel& reply, uint32_t flags,
                                  StatusCode* answered) {
    reply.clear();
    if (data.error() != OK) return data.error();
    std::lock_guard lock(lock_);
    if (StatusCode status = connectLocked(); status != OK) return status;

    auto deadline =
        Clock::now() + (code == DESCRIPTOR_QUERY_CODE ? kDescriptorQueryTimeout : timeout_);
    FrameHeader request;
    request.kind = FrameKind::Transaction;
    request.codeOrStatus = code;
    request.flags = flags;
    request.hostToken = address_.hostToken;
    request.target = address_.objectId;
    StatusCode status = writeFrame(connection_.get(), request, data, deadline);
    FrameHeader answer;
    if (status == OK) status = readFrame(connection_.get(), &answer, &reply, deadline);
    if (status == OK && answer.kind != FrameKind::Reply) status = BAD_MESSAGE;
    if (status != OK) {
        connection_.reset();
        reply.clear();
        return status;
    }
    *answered = static_cast<StatusCode>(answer.codeOrStatus);
    // A failed transaction has an empty reply, whatever the peer sent with it.
    if (*answered != OK) reply.clear();
    return OK;
}

}  // namespace kelvo
