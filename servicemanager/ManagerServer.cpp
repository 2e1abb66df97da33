// The service manager's server: sessions, registrations and listings on the frame server.
#include "servicemanager/ManagerServer.h"

#include <unistd.h>

#include <algorithm>

#include "platform/ipc/ManagerProtocol.h"

namespace kelvo {

ServerLimits ManagerServer::limitsFor(size_t maxDescriptors) {
    ServerLimits limits;
    // A few descriptors stay for the listener, epoll, the wake and stop descriptors.
    limits.maxConnections =
        std::clamp<size_t>(maxDescriptors > 16 ? maxDescriptors - 16 : 1, 1, 1024);
    limits.maxConnectionsPerUser = std::max<size_t>(1, limits.maxConnections / 4);
    limits.maxRequestBody = kMaxManagerRequest;
    // Requests are small and answered at once; the allowance covers a request and any reply
    // but a listing, whose frames ListingCache counts.
    limits.allowancePerConnection = 8 * 1024;
    limits.sharedBudget = 8 * 1024 * 1024;
    return limits;
}

ManagerServer::ManagerServer(const ServerLimits& limits)
    : policy_(::geteuid()), server_(*this, limits) {}

void ManagerServer::onRequest(const RequestSource& source, const FrameHeader& header,
                              Parcel& data) {
    auto& session = sessions_[source.connection];
    if (session == nullptr) {
        session =
            std::make_unique<ManagerSession>(registry_, policy_, source.connection, source.peer);
    }
    // Asked for only by registrants, which are few: look-ups cost no more for it.
    if (header.codeOrStatus == manager_code::kRegister) session->learnGroups(source.fd);
    StatusCode status = OK;
    Parcel reply;
    if (session->answer(header, data, &status, &reply) == ManagerSession::Answer::Listing) {
        if (!waitingListings_.empty() || !answerListing(source)) {
            waitingListings_.push_back(source);
        }
        return;
    }
    server_.reply(source, status, reply);
    // A connection that holds names is never closed to make room for others.
    if (header.codeOrStatus == manager_code::kRegister && status == OK) {
        server_.pin(source.connection);
    }
}

bool ManagerServer::answerListing(const RequestSource& source) {
    Frame frame = listings_.frameFor(registry_);
    if (frame == nullptr) {
        releasesAtRefusal_ = listings_.releases();
        return false;
    }
    server_.replyFrame(source, std::move(frame));
    return true;
}

void ManagerServer::afterEvents() {
    // Listings wait, in order, for frames of earlier ones to be taken or dropped.
    while (!waitingListings_.empty() && listings_.releases() != releasesAtRefusal_) {
        const RequestSource& source = waitingListings_.front();
        if (sessions_.count(source.connection) != 0 && !answerListing(source)) break;
        waitingListings_.pop_front();
    }
}

void ManagerServer::onClosed(ConnectionId connection) {
    // The names go with the connection that registered them, at once.
    registry_.dropOwner(connection);
    sessions_.erase(connection);
}

}  // namespace kelvo
