// One peer's conversation with the service manager, apart from its socket: request bytes in,
// reply frames out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/Wire.h"
#include "servicemanager/Registry.h"

namespace kelvo {

class ManagerSession {
  public:
    // Replies a peer has not read yet; past this it is disconnected rather than buffered for.
    static constexpr size_t kMaxPendingOutput = 4 * 1024 * 1024;

    // mayRegister: whether the peer runs as root or as the service manager's own user.
    ManagerSession(Registry& registry, ConnectionId id, bool mayRegister)
        : registry_(registry), id_(id), mayRegister_(mayRegister) {}

    // Takes bytes the peer sent and answers every frame they complete. False when the peer
    // must be disconnected: it sent a malformed frame, or leaves too many replies unread.
    bool receive(const uint8_t* bytes, size_t size);

    // Reply bytes not yet sent, and the report that the first count of them were.
    const uint8_t* pending() const { return output_.data() + outputSent_; }
    size_t pendingSize() const { return output_.size() - outputSent_; }
    void sent(size_t count);

    ConnectionId id() const { return id_; }

  private:
    StatusCode handle(const FrameHeader& request, const Parcel& data, Parcel& reply);

    Registry& registry_;
    const ConnectionId id_;
    const bool mayRegister_;
    std::vector<uint8_t> input_;
    std::vector<uint8_t> output_;
    size_t outputSent_ = 0;
};

}  // namespace kelvo
