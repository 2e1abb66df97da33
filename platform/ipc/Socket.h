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

// Non-blocking, close-on-exec sockets. Both return a negative errno value on failure.
int connectAbstract(const std::string& name);
int listenAbstract(const std::string& name, int backlog);

// Move exactly size bytes, waiting no later than deadline. A peer that closes gives
// DEAD_OBJECT, the deadline TIMED_OUT.
StatusCode sendAll(int fd, const void* bytes, size_t size, Deadline deadline);
StatusCode receiveAll(int fd, void* bytes, size_t size, Deadline deadline);

// The connecting process's credentials, from the kernel.
bool peerCredentials(int fd, pid_t* pid, uid_t* uid);

}  // namespace kelvo
