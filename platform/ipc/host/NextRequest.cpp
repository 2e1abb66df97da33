// Replies sent by the worker that made them.
#include "platform/ipc/host/NextRequest.h"

#include <poll.h>
#include <sys/socket.h>

namespace kelvo {

bool replyAndTakeNext(ConnectionLease& lease, StatusCode status, Parcel&& reply, bool withTypes,
                      std::chrono::milliseconds linger, FrameHeader* next, Parcel* nextData,
                      bool answer, const std::function<bool(const FrameHeader&)>& mayTake,
                      const std::function<std::shared_ptr<void>(const Parcel&)>& charge,
                      bool* followed) {
    Completion completion =
        answer ? sendReply(lease.fd(), status, std::move(reply), withTypes) : Completion{};
    if (!completion.failed && completion.nothingLeft() && !lease.serverStopping() &&
        !lease.source().followed) {
        // While the lease is held the loop leaves the socket alone, so this thread may read
        // it. Only one whole small frame is taken here, and what follows it stays in the
        // socket for the next round; other bytes go to the loop with the connection, which
        // holds them to the deadlines and the budget.
        // Bytes seen past the last request taken are there still: no wait for them.
        pollfd entry{lease.fd(), POLLIN, 0};
        const bool ready = *followed || (::poll(&entry, 1, static_cast<int>(linger.count())) == 1 &&
                                         (entry.revents & POLLIN) != 0);
        *followed = false;
        if (ready) {
            uint8_t bytes[FrameHeader::kSize + kLingerFrame];
            ssize_t have = ::recv(lease.fd(), bytes, sizeof bytes, MSG_DONTWAIT | MSG_PEEK);
            FrameHeader header;
            if (have >= static_cast<ssize_t>(FrameHeader::kSize) && header.decode(bytes) == OK &&
                header.kind == FrameKind::Transaction && header.bodySize() <= kLingerFrame &&
                static_cast<size_t>(have) >= FrameHeader::kSize + header.bodySize() &&
                mayTake(header)) {
                const size_t whole = FrameHeader::kSize + header.bodySize();
                // What descriptors come with it are its own: the read ends with it.
                std::vector<UniqueFd> descriptors;
                ssize_t got =
                    receiveWithDescriptors(lease.fd(), bytes, whole, MSG_DONTWAIT, &descriptors);
                if (got == static_cast<ssize_t>(whole) &&
                    decodeBody(header, bytes + FrameHeader::kSize, nextData,
                               std::move(descriptors)) == OK) {
                    std::shared_ptr<void> held;
                    if (nextData->descriptorCount() == 0 || (held = charge(*nextData)) != nullptr) {
                        if (held != nullptr) nextData->holdCharge(std::move(held));
                        *next = header;
                        *followed = static_cast<size_t>(have) > whole;
                        return true;
                    }
                    nextData->clear();  // past its user's share: closed, as on the loop
                }
                completion.failed = true;  // a malformed frame: the connection is closed
            } else if (have > 0) {
                std::vector<UniqueFd> descriptors;
                have = receiveWithDescriptors(lease.fd(), bytes, static_cast<size_t>(have),
                                              MSG_DONTWAIT, &descriptors);
                if (have > 0) {
                    completion.carried.assign(bytes, bytes + have);
                    completion.carriedDescriptors = std::move(descriptors);
                }
                if (have <= 0) completion.failed = true;
            } else if (have == 0) {
                completion.failed = true;  // the peer has gone
            }
        }
    }
    lease.giveBack(std::move(completion));
    return false;
}

}  // namespace kelvo
