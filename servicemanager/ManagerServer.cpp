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
    // The last eighth of the places is root's and the daemon's own user's: however the others
    // fill theirs, kelvo and the system's hosts get in.
    limits.reservedPlaces = limits.maxConnections / 8;
    limits.privilegedUsers = {0, ::geteuid()};
    limits.maxRequestBody = kMaxManagerRequest;
    // Requests are small and answered at once; the allowance covers a request and any reply
    // but a listing, whose frames ListingCache counts.
    limits.allowancePerConnection = 8 * 1024;
    limits.sharedBudget = 8 * 1024 * 1024;
    return limits;
}

ManagerServer::ManagerServer(const ServerLimits& limits)
    : policy_(::geteuid()), registry_({0, ::geteuid()}), server_(*this, limits) {}

void ManagerServer::onRequest(const RequestSource& source, const FrameHeader& header,
                              Parcel& data) {
    auto& session = sessions_[source.connection];
    if (session == nullptr) {
        session = std::make_unique<ManagerSession>(registry_, watches_, policy_, source.connection,
                                                   source.peer);
    }
    // Asked for only by registrants, which are few: look-ups cost no more for it.
    if (header.codeOrStatus == manager_code::kRegister) session->learnGroups(source.fd);
    StatusCode status = OK;
    Parcel reply;
    // A connection that holds names takes a place that is never given up for room, out of a
    // share of its user's own.
    if (header.codeOrStatus == manager_code::kRegister && !server_.mayPin(source.connection)) {
        server_.reply(source, USER_SHARE_FULL, reply);
        return;
    }
    switch (session->answer(header, data, &status, &reply)) {
        case ManagerSession::Answer::Listing:
            if (!waitingListings_.empty() || !answerListing(source)) {
                // Its peer's going meanwhile closes it, and its names go at once.
                waitingListings_.push_back(source);
                server_.park(source.connection);
            }
            return;
        case ManagerSession::Answer::Wait: {
            // Answered when a change comes or the wait ends; a hang-up meanwhile closes it.
            Clock::time_point until = Clock::now() + session->changeWait();
            waiting_[source.connection] = Waiting{source, until};
            waitingUntil_.emplace(until, source.connection);
            server_.park(source.connection);
            return;
        }
        case ManagerSession::Answer::Reply:
            break;
    }
    server_.reply(source, status, reply);
    // A connection that holds names is never closed to make room for others.
    if (header.codeOrStatus == manager_code::kRegister && status == OK) {
        server_.pin(source.connection);
        tellWatchers();
    }
}

void ManagerServer::tellWatchers() {
    for (ConnectionId watcher : watches_.takeWoken()) {
        auto found = waiting_.find(watcher);
        if (found == waiting_.end()) continue;
        Parcel reply;
        if (!sessions_.at(watcher)->takeChange(&reply)) continue;
        RequestSource source = found->second.source;
        stopWaiting(watcher);
        server_.reply(source, OK, reply);
    }
}

void ManagerServer::stopWaiting(ConnectionId connection) {
    auto found = waiting_.find(connection);
    if (found == waiting_.end()) return;
    waitingUntil_.erase({found->second.until, connection});
    waiting_.erase(found);
}

Clock::time_point ManagerServer::wakeAt() const {
    return waitingUntil_.empty() ? Clock::time_point::max() : waitingUntil_.begin()->first;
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
    // Watchers whose wait has ended without a change.
    const Clock::time_point now = Clock::now();
    while (!waitingUntil_.empty() && waitingUntil_.begin()->first <= now) {
        ConnectionId watcher = waitingUntil_.begin()->second;
        RequestSource source = waiting_.at(watcher).source;
        stopWaiting(watcher);
        server_.reply(source, TIMED_OUT, Parcel());
    }
    // Listings wait, in order, for frames of earlier ones to be taken or dropped.
    while (!waitingListings_.empty() && listings_.releases() != releasesAtRefusal_) {
        const RequestSource& source = waitingListings_.front();
        if (sessions_.count(source.connection) != 0 && !answerListing(source)) break;
        waitingListings_.pop_front();
    }
}

void ManagerServer::onClosed(ConnectionId connection) {
    // The names go with the connection that registered them, at once, and so do its watches;
    // those who watch the names are told.
    stopWaiting(connection);
    auto session = sessions_.find(connection);
    if (session == sessions_.end()) return;
    session->second->leave();
    sessions_.erase(session);
    tellWatchers();
}

}  // namespace kelvo
