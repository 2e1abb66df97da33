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
#include "servicemanager/Registry.h"

namespace kelvo {

class ManagerSession {
  public:
    // mayRegister: whether the peer runs as root or as the service manager's own user.
    ManagerSession(Registry& registry, ConnectionId id, PeerCredentials peer, bool mayRegister)
        : registry_(registry), id_(id), peer_(peer), mayRegister_(mayRegister) {}

    enum class Answer {
        Reply,    // the answer is status and reply
        Listing,  // the answer is the listing of the whole registry
    };
    Answer answer(const FrameHeader& request, const Parcel& data, StatusCode* status,
                  Parcel* reply);

    ConnectionId id() const { return id_; }

  private:
    StatusCode registerName(const Parcel& data);

    Registry& registry_;
    const ConnectionId id_;
    const PeerCredentials peer_;
    const bool mayRegister_;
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
