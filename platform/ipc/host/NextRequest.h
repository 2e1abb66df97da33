// A worker's reply, and the connection's next request when it follows closely.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/ipc/server/Reply.h"

namespace kelvo {

// The largest next request that a worker takes itself.
constexpr size_t kLingerFrame = 4096;

// Sends the reply on the leased connection at once, as far as the socket takes it, with its
// type table when withTypes is set (the request asked for one); what the socket does not take
// is sent later from the reply itself, which the loop then keeps. When all of
// it went and the connection's next request comes within linger, whole and of at most
// kLingerFrame bytes, it is taken here (true) and the lease kept: a caller that walks a host's
// objects in turn is answered without a round through the loop each time. Otherwise the
// connection goes back to the loop with whatever is left to send or was read (false).
// With answer false (a one-way request), nothing is sent, and the rest is as after a reply.
// A next request is taken only when mayTake, given its header, agrees; otherwise it goes to
// the loop. A next request that brings descriptors is taken only with the charge for them
// that charge gives (FrameServer::chargeDescriptors); none closes the connection.
// *followed carries, from one call to the next, whether bytes were seen past the request
// taken, which are then looked at without waiting; false for the first.
bool replyAndTakeNext(ConnectionLease& lease, StatusCode status, Parcel&& reply, bool withTypes,
                      std::chrono::milliseconds linger, FrameHeader* next, Parcel* nextData,
                      bool answer, const std::function<bool(const FrameHeader&)>& mayTake,
                      const std::function<std::shared_ptr<void>(const Parcel&)>& charge,
                      bool* followed);

}  // namespace kelvo
