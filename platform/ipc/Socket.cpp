// Abstract-namespace Unix sockets and deadline-bounded transfers.
#include "platform/ipc/Socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace kelvo {

const char* const kServiceManagerSocket = "kelvo.servicemanager";

namespace {

socklen_t abstractAddress(const std::string& name, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // sun_path[0] stays 0: the name lives in the abstract namespace, with no file behind it.
    std::memcpy(address->sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

bool nameFits(const std::string& name) {
    return !name.empty() && name.size() < sizeof(sockaddr_un::sun_path);
}

// Waits for events on fd until deadline. Returns OK, TIMED_OUT, or DEAD_OBJECT on an error.
StatusCode waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= left.zero()) return TIMED_OUT;
        pollfd entry{fd, events, 0};
        // Rounded up: the part of a millisecond that is left is waited for, not taken for none.
        int timeout = static_cast<int>(std::min<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
        int n = ::poll(&entry, 1, timeout);
        if (n < 0 && errno != EINTR) return DEAD_OBJECT;
        if (n > 0) return OK;
    }
}

}  // namespace

ssize_t receiveWithDescriptors(int fd, void* bytes, size_t size, int flags,
                               std::vector<UniqueFd>* fds) {
    if (fds == nullptr) return ::recv(fd, bytes, size, flags);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerRead)];
    iovec piece{bytes, size};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
    if (n < 0) return n;
    bool foreign = false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            foreign = true;
            continue;
        }
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
            fds->emplace_back(received);
        }
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0 || foreign) {
        fds->clear();
        errno = EBADMSG;
        return -1;
    }
    return n;
}

ssize_t sendWithDescriptors(int fd, const iovec* pieces, size_t pieceCount, const int* fds,
                            size_t count, int flags) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = pieceCount;
    // As many as the kernel sends at once, so that a test can play a peer that sends too many.
    constexpr size_t kMostPerSend = 253;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostPerSend)];
    if (count > kMostPerSend) {
        errno = EINVAL;
        return -1;
    }
    if (count > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(header), fds, sizeof(int) * count);
    }
    return ::sendmsg(fd, &message, flags);
}

ssize_t receiveBriefly(int fd, void* bytes, size_t size, std::chrono::microseconds span,
                       std::vector<UniqueFd>* fds) {
    const Deadline until = Clock::now() + span;
    for (;;) {
        ssize_t n = receiveWithDescriptors(fd, bytes, size, MSG_DONTWAIT, fds);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
        if (Clock::now() >= until) {
            errno = EAGAIN;
            return -1;
        }
    }
}

int connectAbstract(const std::string& name, Deadline deadline) {
    if (!nameFits(name)) return -EINVAL;
    sockaddr_un address;
    socklen_t length = abstractAddress(name, &address);
    for (;;) {
        // Blocking for the connect alone: the kernel then wakes us as soon as the listener's
        // queue has room, within the send timeout, where a non-blocking connect could only
        // fail with EAGAIN and leave us to guess when to try again.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return -errno;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return -ETIMEDOUT;
        timeval wait{static_cast<time_t>(left.count() / 1'000'000),
                     static_cast<suseconds_t>(left.count() % 1'000'000)};
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) return -errno;
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN ? -ETIMEDOUT : -errno;
        }
        timeval none{0, 0};
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0 ||
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
            return -errno;
        }
        return fd.release();
    }
}

int connectAbstract(const std::string& name) {
    return connectAbstract(name, Clock::now() + kConnectTimeout);
}

int listenAbstract(const std::string& name) {
    if (!nameFits(name)) return -EINVAL;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_un address;
    socklen_t length = abstractAddress(name, &address);
    // The longest queue the system allows: a burst of connections waits there for the accept
    // loop instead of being refused.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

size_t sendBufferOf(int fd) {
    int buffer = 0;
    socklen_t length = sizeof buffer;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0 || buffer <= 0) return 0;
    return static_cast<size_t>(buffer);
}

int queuedToSend(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

bool hasRoomFor(int fd, size_t buffer, size_t size) {
    const int queued = queuedToSend(fd);
    if (queued < 0) return true;  // the write will tell
    return queued == 0 || static_cast<size_t>(queued) + 2 * size + 4096 <= buffer;
}

StatusCode sendAll(int fd, const void* bytes, size_t size, Deadline deadline, const int* fds,
                   size_t count) {
    const auto* at = static_cast<const char*>(bytes);
    while (size > 0) {
        ssize_t n = 0;
        if (count > 0) {
            iovec piece{const_cast<char*>(at), size};
            n = sendWithDescriptors(fd, &piece, 1, fds, count, MSG_NOSIGNAL);
        } else {
            n = ::send(fd, at, size, MSG_NOSIGNAL);
        }
        if (n > 0) {
            count = 0;  // they went with the first byte
            at += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (StatusCode status = waitFor(fd, POLLOUT, deadline); status != OK) return status;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return DEAD_OBJECT;
        }
    }
    return OK;
}

StatusCode receiveAll(int fd, void* bytes, size_t size, Deadline deadline) {
    auto* at = static_cast<char*>(bytes);
    while (size > 0) {
        size_t got = 0;
        if (StatusCode status = receiveSome(fd, at, size, &got, deadline); status != OK) {
            return status;
        }
        at += got;
        size -= got;
    }
    return OK;
}

namespace {

// Threads of this process waiting for an answer. Looking before sleeping pays only while one
// waits: with more, a thread that looks takes the processor that the peers need to answer the
// others, and waits and answers both grow long.
std::atomic<int> gWaiting{0};

class Waiting {
  public:
    Waiting() { gWaiting.fetch_add(1, std::memory_order_relaxed); }
    ~Waiting() { gWaiting.fetch_sub(1, std::memory_order_relaxed); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    static bool alone() { return gWaiting.load(std::memory_order_relaxed) == 1; }
};

}  // namespace

StatusCode receiveSome(int fd, void* bytes, size_t size, size_t* received, Deadline deadline,
                       std::vector<UniqueFd>* fds) {
    thread_local BriefPoll advice;
    Waiting waiting;
    bool looked = false;
    for (;;) {
        ssize_t n = 0;
        if (!looked && Waiting::alone() && advice.due()) {
            // The look is the read itself: a reply that comes while looking is taken at once.
            looked = true;
            n = receiveBriefly(fd, bytes, size, kBriefPoll, fds);
            advice.found(n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK));
        } else {
            n = receiveWithDescriptors(fd, bytes, size, MSG_DONTWAIT, fds);
        }
        if (n > 0) {
            *received = static_cast<size_t>(n);
            return OK;
        }
        if (n < 0 && errno == EBADMSG) return BAD_MESSAGE;
        if (n == 0) return DEAD_OBJECT;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            looked = true;
            if (StatusCode status = waitFor(fd, POLLIN, deadline); status != OK) return status;
        } else if (errno != EINTR) {
            return DEAD_OBJECT;
        }
    }
}

bool peerCredentials(int fd, PeerCredentials* peer) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    peer->pid = credentials.pid;
    peer->uid = credentials.uid;
    peer->gid = credentials.gid;
    return true;
}

std::vector<gid_t> peerGroups(int fd) {
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        // Too small a buffer: the kernel says how much it needs.
        if (errno != ERANGE) break;
        groups.resize(length / sizeof(gid_t));
    }
    return {};
}

}  // namespace kelvo
