// Transactions to a service object in another process, on connections shared per host.
#include "platform/ipc/RemoteBinder.h"

#include "platform/ipc/HostLink.h"
#include "platform/ipc/Wire.h"

namespace kelvo {

RemoteBinder::RemoteBinder(ObjectAddress address, PeerRule rule)
    : address_(std::move(address)), link_(HostLink::to(address_, rule)) {}

RemoteBinder::~RemoteBinder() = default;

StatusCode RemoteBinder::connect() { return link_->connect(); }

void RemoteBinder::abort() { link_->cancel(); }

bool RemoteBinder::isConnected() { return link_->isConnected(); }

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

StatusCode RemoteBinder::sendTransactionWithin(uint32_t code, const Parcel& data, Parcel& reply,
                                               uint32_t flags, std::chrono::milliseconds timeout) {
    StatusCode answered = OK;
    StatusCode status = exchangeWithin(code, data, reply, flags, timeout, &answered);
    return status != OK ? status : answered;
}

StatusCode RemoteBinder::exchange(uint32_t code, const Parcel& data, Parcel& reply, uint32_t flags,
                                  StatusCode* answered) {
    std::chrono::milliseconds timeout = timeout_.load();
    if (code == DESCRIPTOR_QUERY_CODE) timeout = kDescriptorQueryTimeout;
    return exchangeWithin(code, data, reply, flags, timeout, answered);
}

StatusCode RemoteBinder::exchangeWithin(uint32_t code, const Parcel& data, Parcel& reply,
                                        uint32_t flags, std::chrono::milliseconds timeout,
                                        StatusCode* answered) {
    reply.clear();
    if (data.error() != OK) return data.error();
    if ((flags & FrameHeader::kTypesWanted) != 0) return BAD_VALUE;  // the runtime's bit
    if (timeout.count() <= 0) return TIMED_OUT;
    const Deadline deadline = deadlineAfter(timeout);
    FrameHeader request;
    request.kind = FrameKind::Transaction;
    request.codeOrStatus = code;
    request.flags = flags;
    request.hostToken = address_.hostToken;
    request.target = address_.objectId;
    HostLink::Types types = link_->types();
    if (types != HostLink::Types::NotRead) request.flags |= FrameHeader::kTypesWanted;
    request.withTypes = types == HostLink::Types::Read;
    // A wait shorter than the probe of a frozen host is not worth the probe.
    const bool probe = timeout >= HostLink::kProbeTimeout;
    StatusCode status = link_->exchange(request, data, reply, deadline, probe, answered);
    // A failed transaction has an empty reply, whatever the peer sent with it.
    if (status != OK || *answered != OK) reply.clear();
    link_->learnTypes(code, reply);
    return status;
}

}  // namespace kelvo
