// The service manager's server: the registry's answers on a frame server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/ipc/server/FrameServer.h"
#include "servicemanager/ManagerSession.h"
#include "servicemanager/RegistrationPolicy.h"
#include "servicemanager/Registry.h"
#include "servicemanager/Watches.h"

namespace kelvo {

class ManagerServer : public FrameServer::Handler {
  public:
    // The limits of the service manager, for a process that may hold maxDescriptors open.
    static ServerLimits limitsFor(size_t maxDescriptors);

    explicit ManagerServer(const ServerLimits& limits = limitsFor(1100));
    // Binds the socket. ALREADY_EXISTS when the name is taken, DEAD_OBJECT for other failures.
    StatusCode listen(const std::string& socketName) { return server_.listen(socketName); }
    // Serves on a non-blocking listening socket bound by somebody else, and owns it.
    StatusCode listenOn(int fd) { return server_.listenOn(fd); }
    // Serves until stopFd becomes readable; may be called again once its cause is read.
    // DEAD_OBJECT when the loop cannot be set up.
    StatusCode run(int stopFd) { return server_.run(stopFd); }
    // Judges the registrations that come from now on; the names registered stay.
    void setPolicy(RegistrationPolicy policy) { policy_ = std::move(policy); }

    const Registry& registry() const { return registry_; }

    void onRequest(const RequestSource& source, const FrameHeader& header, Parcel& data) override;
    void onClosed(ConnectionId connection) override;
    void afterEvents() override;
    Clock::time_point wakeAt() const override;

  private:
    // A request for the next change of a watched name, waiting for one.
    struct Waiting {
        RequestSource source;
        Clock::time_point until;
    };

    // Answers a listing now, or queues it until the listings in flight leave room.
    bool answerListing(const RequestSource& source);
    // Tells the waiting watchers of the changes that came since the last call.
    void tellWatchers();
    void stopWaiting(ConnectionId connection);

    RegistrationPolicy policy_;
    Registry registry_;
    Watches watches_;
    std::unordered_map<ConnectionId, Waiting> waiting_;
    std::set<std::pair<Clock::time_point, ConnectionId>> waitingUntil_;
    ListingCache listings_;
    std::unordered_map<ConnectionId, std::unique_ptr<ManagerSession>> sessions_;
    std::deque<RequestSource> waitingListings_;
    uint64_t releasesAtRefusal_ = 0;
    // Last, so that it goes first: its connections hold frames of the listing cache.
    FrameServer server_;
};

}  // namespace kelvo
