// Unix-domain stream sockets in the abstract namespace, with bounded waits.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ipc/Status.h"
#include "platform/ipc/UniqueFd.h"

namespace kelvo {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The deadline timeout after now: now for a timeout of zero or less, and the clock's end for
// one that reaches past it, such as std::chrono::milliseconds::max(), the usual "no limit".
// Every wait the library turns into a deadline goes through it, so none overflows.
template <typename Rep, typename Period>
Deadline deadlineAfter(std::chrono::duration<Rep, Period> timeout) {
    const Deadline now = Clock::now();
    if (timeout <= timeout.zero()) return now;
    // Compared in the timeout's own unit, rounded down, so the comparison cannot overflow.
    const auto room = std::chrono::floor<std::chrono::duration<Rep, Period>>(Deadline::max() - now);
    if (timeout >= room) return Deadline::max();
    return now + std::chrono::ceil<Clock::duration>(timeout);
}

// The service manager's fixed address, a name in the abstract socket namespace.
extern const char* const kServiceManagerSocket;

// How long a connection may wait for a listener whose queue of pending connections is full.
constexpr std::chrono::milliseconds kConnectTimeout{2000};

// Non-blocking, close-on-exec sockets; a negative errno value on failure. A listener that is
// there but has not yet accepted the connections before ours is waited for, until deadline:
// a full queue means a busy peer, not a missing one.
int connectAbstract(const std::string& name, Deadline deadline);
int connectAbstract(const std::string& name);  // waits kConnectTimeout at most
int listenAbstract(const std::string& name);

// An answer from a peer that is running comes within microseconds, while going to sleep and
// being woken again costs tens of them on a virtual machine. So a waiter may first look again
// and again, for at most kBriefPoll, before it sleeps: receiveBriefly is that look, a read
// that is tried again until something comes or span has passed, as recv reports it (EAGAIN
// when nothing came). It never yields: yielding to a busy task gives it a whole time
// slice, far longer than the wait it was meant to shorten.
constexpr std::chrono::microseconds kBriefPoll{50};
ssize_t receiveBriefly(int fd, void* bytes, size_t size, std::chrono::microseconds span,
                       std::vector<UniqueFd>* fds = nullptr);

// Descriptors travel with the bytes they were sent with (SCM_RIGHTS), and a read that meets
// them stops after the bytes of that send. The most one read takes: a peer that sends more at
// once has broken the rules.
constexpr size_t kMaxDescriptorsPerRead = 64;
// As recv, and with fds, as recvmsg taking what descriptors come, close-on-exec, onto *fds;
// more than kMaxDescriptorsPerRead, or any other control message cut short, fails the read
// (-1, errno EBADMSG) with every descriptor that came closed. Without fds, descriptors that
// come are closed by the kernel unseen.
ssize_t receiveWithDescriptors(int fd, void* bytes, size_t size, int flags,
                               std::vector<UniqueFd>* fds);
// As sendmsg of pieces, with fds (when count is not 0) sent with the first byte.
ssize_t sendWithDescriptors(int fd, const iovec* pieces, size_t pieceCount, const int* fds,
                            size_t count, int flags);

// The look pays only while the peer has a processor of its own. When the machine is busy it
// finds nothing and takes time from those who have work. BriefPoll keeps the looks to where
// they pay: it keeps a running share of looks that found something (each new one weighs an
// eighth), and while that share is under half, only every kProbeEvery-th wait looks, to learn
// when looking pays again.
class BriefPoll {
  public:
    static constexpr uint32_t kProbeEvery = 16;

    // Whether this wait should look before it sleeps.
    bool due() { return score_ >= kWhole / 2 || ++sinceProbe_ % kProbeEvery == 0; }
    // What the look found.
    void found(bool hit) { score_ = hit ? score_ + (kWhole - score_) / 8 : score_ - score_ / 8; }

  private:
    static constexpr uint32_t kWhole = 1024;
    uint32_t score_ = kWhole;
    uint32_t sinceProbe_ = 0;
};

// Move exactly size bytes, waiting no later than deadline. A peer that closes gives
// DEAD_OBJECT, the deadline TIMED_OUT.
// With count descriptors at fds, sent with the first byte.
StatusCode sendAll(int fd, const void* bytes, size_t size, Deadline deadline,
                   const int* fds = nullptr, size_t count = 0);
StatusCode receiveAll(int fd, void* bytes, size_t size, Deadline deadline);
// Receives between 1 and size bytes into bytes, waiting no later than deadline for the first;
// a wait begins with a brief poll when this thread's BriefPoll says it is due.
// With fds, descriptors that come with the bytes are put there (receiveWithDescriptors).
StatusCode receiveSome(int fd, void* bytes, size_t size, size_t* received, Deadline deadline,
                       std::vector<UniqueFd>* fds = nullptr);

// The room the kernel gives what a socket sends (SO_SNDBUF), 0 when it cannot tell; and
// whether the socket, of that room, takes size more bytes at once without the peer reading:
// the kernel counts what it holds with some room per packet, which a margin leaves for.
size_t sendBufferOf(int fd);
bool hasRoomFor(int fd, size_t buffer, size_t size);
// What the socket holds that the peer has not read (SIOCOUTQ); -1 when the kernel cannot tell.
int queuedToSend(int fd);

// Who is at the other end of a Unix socket, from the kernel: for an accepted connection the
// process that connected, for a connected one the process that listens.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};
bool peerCredentials(int fd, PeerCredentials* peer);
// The supplementary groups of that process, as they were when the connection was made; none
// when the kernel cannot tell.
std::vector<gid_t> peerGroups(int fd);

}  // namespace kelvo
