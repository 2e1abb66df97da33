// Transactions to a service object in another process, on connections shared per host.
#include "platform/ipc/RemoteBinder.h"

#include "platform/ipc/HostLink.h"
#include "platform/ipc/PendingCall.h"
#include "platform/ipc/Wire.h"

namespace kelvo {

RemoteBinder::RemoteBinder(ObjectAddress address, PeerRule rule)
    : address_(std::move(address)), link_(HostLink::to(address_, rule)) {
    if (rule == PeerRule::ServingProcess) {
        link_->addProxy(address_.objectId);
        counted_ = true;
    }
}

RemoteBinder::~RemoteBinder() {
    if (counted_) link_->dropProxy(address_.objectId);
}

StatusCode RemoteBinder::acquire() { return link_->acquire(address_.objectId); }

Result<uint64_t> RemoteBinder::watchDeath(std::function<void()> onDeath) {
    return link_->watchDeath(address_.objectId, std::move(onDeath));
}

StatusCode RemoteBinder::unwatchDeath(uint64_t watch) { return link_->unwatchDeath(watch); }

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

// The code and message of a service's error, which are all that its reply may hold.
StatusCode RemoteBinder::takeServiceError(Parcel& reply) {
    int32_t code = 0;
    std::string message;
    const bool wellFormed =
        reply.readInt32(&code) == OK && code != 0 && reply.readUtf8String(&message) == OK &&
        message.size() <= kMaxErrorMessage && reply.dataPosition() == reply.dataSize();
    reply.clear();
    if (!wellFormed) return BAD_MESSAGE;
    reply.setServiceError(code, message);
    return OK;
}

FrameHeader RemoteBinder::requestFor(uint32_t code, uint32_t flags) const {
    FrameHeader request;
    request.kind = FrameKind::Transaction;
    request.codeOrStatus = code;
    request.hostToken = address_.hostToken;
    request.target = address_.objectId;
    const HostLink::Types types = link_->types();
    request.flags = flags;
    if (types != HostLink::Types::NotRead) request.flags |= FrameHeader::kTypesWanted;
    if (link_->speaksThisRuntime()) request.flags |= FrameHeader::kErrorsRead;
    request.withTypes = types == HostLink::Types::Read || types == HostLink::Types::Presumed;
    return request;
}

std::shared_ptr<PendingCall> RemoteBinder::startTransaction(uint32_t code, const Parcel& data,
                                                            uint32_t flags,
                                                            std::chrono::milliseconds timeout,
                                                            ReplyCallback onDone) {
    std::shared_ptr<NumberedConnection> connection;
    if ((flags & FLAG_ONE_WAY) == 0 && (flags & FrameHeader::kRuntimeFlags) == 0 &&
        data.error() == OK && timeout.count() > 0) {
        connection = link_->numbered(deadlineAfter(timeout));
    }
    if (connection == nullptr) {
        return IBinder::startTransaction(code, data, flags, timeout, std::move(onDone));
    }
    auto call = std::make_shared<PendingCall>(std::move(onDone));
    const FrameHeader request = requestFor(code, flags);
    const Deadline deadline = deadlineAfter(timeout);
    // What the reply thread does with the answer needs the link, not this proxy, which may
    // have gone by then.
    auto done = [call, link = link_, id = address_.objectId, counted = counted_, code, request](
                    StatusCode ended, StatusCode answered, Parcel& reply) {
        ended = settle(*link, id, counted, code, request, ended, &answered, reply, false);
        call->complete(ended != OK ? ended : answered, std::move(reply));
    };
    StatusCode status = connection->send(request, data, deadline, done);
    // Nothing was sent on a connection that the host had closed while idle: once more on a
    // new one.
    if (status == DEAD_OBJECT && (connection = link_->numbered(deadline)) != nullptr) {
        status = connection->send(request, data, deadline, done);
    }
    if (status != OK) call->complete(status, Parcel());
    return call;
}

StatusCode RemoteBinder::exchangeWithin(uint32_t code, const Parcel& data, Parcel& reply,
                                        uint32_t flags, std::chrono::milliseconds timeout,
                                        StatusCode* answered) {
    reply.clear();
    if (data.error() != OK) return data.error();
    if ((flags & FrameHeader::kRuntimeFlags) != 0) return BAD_VALUE;  // the runtime's bits
    if (timeout.count() <= 0) return TIMED_OUT;
    const Deadline deadline = deadlineAfter(timeout);
    FrameHeader request = requestFor(code, 0);
    // To a host of this runtime's, as its token says, a one-way request is only sent.
    if ((flags & FLAG_ONE_WAY) != 0 && link_->speaksThisRuntime()) {
        request.flags = flags;
        request.withTypes = true;
        *answered = OK;
        StatusCode status = link_->sendOneWay(request, data, deadline);
        if (status == DEAD_OBJECT) link_->died(0);
        return status;
    }
    // A wait shorter than the probe of a frozen host is not worth the probe.
    const bool probe = timeout >= HostLink::kProbeTimeout;
    StatusCode status = OK;
    for (;;) {
        const HostLink::Types types = link_->types();
        request = requestFor(code, flags);
        status = link_->exchange(request, data, reply, deadline, probe, answered);
        if (status != DEAD_OBJECT || types != HostLink::Types::Presumed || !data.hasTypeTable() ||
            data.dataSize() == 0 || Clock::now() >= deadline) {
            break;
        }
        link_->presumedWrongly();
    }
    return settle(*link_, address_.objectId, counted_, code, request, status, answered, reply,
                  true);
}

StatusCode RemoteBinder::settle(HostLink& link, uint32_t objectId, bool counted, uint32_t code,
                                const FrameHeader& request, StatusCode status, StatusCode* answered,
                                Parcel& reply, bool lossIsDeath) {
    // A failed transaction has an empty reply, whatever the peer sent with it, but for the
    // service's own error that a caller asked for.
    if (status == OK && *answered == SERVICE_ERROR &&
        (request.flags & FrameHeader::kErrorsRead) != 0) {
        status = takeServiceError(reply);
    } else if (status != OK || *answered != OK) {
        reply.clear();
    }
    link.learnTypes(code, reply);
    // What a transaction finds gone is told to the watchers, whatever the host says.
    if (status == DEAD_OBJECT && lossIsDeath) link.died(0);
    if (status == OK && *answered == DEAD_OBJECT) link.died(objectId);
    // The references that came with a host's reply are this process's from now on, before
    // the connection that carried them carries anything else (the host holds them until
    // then). Those the service manager gives are registered, and live while their names do.
    if (counted && status == OK && *answered == OK && !reply.objectOffsets().empty()) {
        reply.holdReferences();
    }
    return status;
}

}  // namespace kelvo
