// Transactions to a service object in another process.
#include "platform/ipc/RemoteBinder.h"

#include <poll.h>

#include "platform/ipc/Wire.h"

namespace kelvo {

StatusCode RemoteBinder::connect() {
    std::lock_guard lock(lock_);
    return connectLocked();
}

StatusCode RemoteBinder::connectLocked() {
    if (connection_.valid()) return OK;
    int fd = connectAbstract(address_.socketName);
    if (fd < 0) return DEAD_OBJECT;
    connection_.reset(fd);
    return OK;
}

bool RemoteBinder::isConnected() {
    std::lock_guard lock(lock_);
    if (!connection_.valid()) return false;
    pollfd entry{connection_.get(), POLLIN, 0};
    if (::poll(&entry, 1, 0) != 0) connection_.reset();
    return connection_.valid();
}

StatusCode RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                         uint32_t flags) {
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
    return static_cast<StatusCode>(answer.codeOrStatus);
}

}  // namespace kelvo
