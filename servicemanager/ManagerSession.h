// The service manager's answers to one peer, apart from its socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/Socket.h"
#include "platform/ipc/Wire.h"
#include "servicemanager/RegistrationPolicy.h"
#include "servicemanager/Registry.h"

namespace kelvo {

class ManagerSession {
  public:
    // policy: who may register which names, as it stands at each registration.
    ManagerSession(Registry& registry, const RegistrationPolicy& policy, ConnectionId id,
                   PeerCredentials peer)
        : registry_(registry),
          policy_(policy),
          id_(id),
          peer_(peer),
          registrant_{peer.uid, peer.gid, {}} {}

    enum class Answer {
        Reply,    // the answer is status and reply
        Listing,  // the answer is the listing of the whole registry
    };
    Answer answer(const FrameHeader& request, const Parcel& data, StatusCode* status,
                  Parcel* reply);

    ConnectionId id() const { return id_; }
    // Learns the peer's supplementary groups from its connection, once: the kernel keeps them
    // as they were when the peer connected. Only group rules need them.
    void learnGroups(int fd);

  private:
    StatusCode registerName(const Parcel& data);

    Registry& registry_;
    const RegistrationPolicy& policy_;
    const ConnectionId id_;
    const PeerCredentials peer_;
    Registrant registrant_;
    bool groupsLearnt_ = false;
};

// The reply frame to a listing, shared by every peer that asks while the registry stays as it
// is. The frames still queued for slow readers are counted, and no new one is made once they
// hold kBudget bytes.
class ListingCache {
  public:
    static constexpr size_t kBudget = 32 * 1024 * 1024;

    ListingCache();
    ~ListingCache();
    // The listing of registry, or null while there is no room for a new one.
    std::shared_ptr<const std::vector<uint8_t>> frameFor(const Registry& registry);
    // Counts the frames let go of: after a refusal, asking again is worth it once this moved.
    uint64_t releases() const { return live_->releases; }

  private:
    struct Live {
        size_t bytes = 0;
        uint64_t releases = 0;
    };
    std::shared_ptr<const std::vector<uint8_t>> current_;
    uint64_t version_ = 0;
    // Shared with the frames' deleters, which may run after the cache is gone.
    std::shared_ptr<Live> live_;
};

}  // namespace kelvo
