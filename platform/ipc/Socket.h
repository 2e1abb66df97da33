// Unix-domain stream sockets in the abstract namespace, with bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/ipc/Status.h"

namespace kelvo {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The service manager's fixed address, a name in the abstract socket namespace.
extern const char* const kServiceManagerSocket;

// A socket descriptor closed on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// How long a connection may wait for a listener whose queue of pending connections is full.
constexpr std::chrono::milliseconds kConnectTimeout{2000};

// Non-blocking, close-on-exec sockets; a negative errno value on failure. A listener that is
// there but has not yet accepted the connections before ours is waited for, until deadline:
// a full queue means a busy peer, not a missing one.
int connectAbstract(const std::string& name, Deadline deadline);
int connectAbstract(const std::string& name);  // waits kConnectTimeout at most
int listenAbstract(const std::string& name);

// An answer from a peer that is running comes within microseconds, while going to sleep and
// being woken again costs tens of them on a virtual machine. So a reader first looks again and
// again, yielding the processor to any task that is ready, for at most kBriefPoll, and only
// then sleeps. pollBriefly is that look: true when fd became readable within span.
constexpr std::chrono::microseconds kBriefPoll{50};
bool pollBriefly(int fd, std::chrono::microseconds span);

// Move exactly size bytes, waiting no later than deadline. A peer that closes gives
// DEAD_OBJECT, the deadline TIMED_OUT.
StatusCode sendAll(int fd, const void* bytes, size_t size, Deadline deadline);
StatusCode receiveAll(int fd, void* bytes, size_t size, Deadline deadline);
// Receives between 1 and size bytes into bytes, waiting no later than deadline for the first;
// a wait begins with a brief poll.
StatusCode receiveSome(int fd, void* bytes, size_t size, size_t* received, Deadline deadline);

// Who is at the other end of a Unix socket, from the kernel: for an accepted connection the
// process that connected, for a connected one the process that listens.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
};
bool peerCredentials(int fd, PeerCredentials* peer);

}  // namespace kelvo
