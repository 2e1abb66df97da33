// The service manager's answers to one peer, apart from its socket.
#pragma once

#include <chrono>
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
#include "servicemanager/Watches.h"

namespace kelvo {

class ManagerSession {
  public:
    // policy: who may register which names, as it stands at each registration.
    ManagerSession(Registry& registry, Watches& watches, const RegistrationPolicy& policy,
                   ConnectionId id, PeerCredentials peer)
        : registry_(registry),
          watches_(watches),
          policy_(policy),
          id_(id),
          peer_(peer),
          registrant_{peer.uid, peer.gid, {}} {}

    enum class Answer {
        Reply,    // the answer is status and reply
        Listing,  // the answer is the listing of the whole registry
        // A request for the next change of a watched name, when none is untold: it is answered
        // by takeChange() once one comes, or with TIMED_OUT once changeWait() has passed.
        Wait,
    };
    Answer answer(const FrameHeader& request, const Parcel& data, StatusCode* status,
                  Parcel* reply);
    // Writes the oldest change of a watched name not told yet: the name, then the object
    // registered under it now, null when none is. False when there is none.
    bool takeChange(Parcel* reply);
    std::chrono::milliseconds changeWait() const { return changeWait_; }
    // The peer has gone: its names go, which its watchers are told, and so do its watches.
    void leave();

    ConnectionId id() const { return id_; }
    // Learns the peer's supplementary groups from its connection, once: the kernel keeps them
    // as they were when the peer connected. Only group rules need them.
    void learnGroups(int fd);

  private:
    StatusCode registerName(const Parcel& data);
    StatusCode watch(const Parcel& data, Parcel* reply);
    // The object registered under name as a reference, null when none is.
    StatusCode writeCurrent(const String16& name, Parcel* reply) const;

    Registry& registry_;
    Watches& watches_;
    const RegistrationPolicy& policy_;
    const ConnectionId id_;
    const PeerCredentials peer_;
    Registrant registrant_;
    bool groupsLearnt_ = false;
    std::chrono::milliseconds changeWait_{0};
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
