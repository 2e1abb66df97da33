// The supervisor's side of a daemon: an inherited listening socket, and the readiness notice.
#include "platform/ipc/server/Supervisor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ipc/Socket.h"

namespace kelvo {
namespace {

// The first descriptor a supervisor passes; 0 to 2 are the standard streams.
constexpr int kFirstPassedFd = 3;

// True only when getsockopt succeeds and the option holds exactly want.
bool socketOption(int fd, int option, int want) {
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 && value == want;
}

}  // namespace

// Takes the one listening socket a supervisor passed through LISTEN_PID and LISTEN_FDS: -1 when
// none was passed to this process, -2 with problem set when what was passed cannot be used,
// otherwise the descriptor.
int inheritedListener(const std::string& abstractName, std::string* problem) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    // Variables left for another process (a parent's, inherited) are not ours to take.
    bool ours = pid != nullptr && count != nullptr && std::atol(pid) == ::getpid();
    // The count is copied before the variables are unset, since unsetenv may free the strings
    // getenv returned.
    std::string passed = ours ? count : "";
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // The variables are unset in every case first, so no process started from here inherits them.
    if (!ours) return -1;
    // Exactly one socket is accepted; a count of 0 or 2 gives -2.
    if (passed != "1") {
        *problem = "the system passed " + passed + " sockets, not the one listening socket";
        return -2;
    }
    const int fd = kFirstPassedFd;
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (!socketOption(fd, SO_DOMAIN, AF_UNIX) || !socketOption(fd, SO_TYPE, SOCK_STREAM) ||
        !socketOption(fd, SO_ACCEPTCONN, 1) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        *problem = "the socket passed by the system is not a listening Unix stream socket";
        return -2;
    }
    // The length covers the leading zero byte of an abstract name and then the name without
    // terminator: for the name abc the length is the sun_path offset plus 4, giving nameLength 3.
    size_t nameLength = length > offsetof(sockaddr_un, sun_path) + 1
                            ? length - offsetof(sockaddr_un, sun_path) - 1
                            : 0;
    // Only an abstract address whose name matches abstractName exactly is accepted; a filesystem
    // path fails here.
    if (address.sun_path[0] != '\0' ||
        std::string(address.sun_path + 1, nameLength) != abstractName) {
        *problem = "the socket passed by the system is not bound to @" + abstractName;
        return -2;
    }
    // Made non-blocking for the epoll loop and close-on-exec so it does not pass into children.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        *problem = std::string("the socket passed by the system: ") + std::strerror(errno);
        return -2;
    }
    return fd;
}

bool notifyReady() {
    const char* where = std::getenv("NOTIFY_SOCKET");
    // With no NOTIFY_SOCKET, or one that is neither a path nor an abstract name, no supervisor
    // waits, and that counts as success.
    if (where == nullptr || (where[0] != '/' && where[0] != '@')) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t size = std::strlen(where);
    // The name must fit with room for a path's terminating zero.
    if (size >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, where, size);
    // '@' names an abstract socket: a leading zero byte, and no terminating one.
    if (where[0] == '@') address.sun_path[0] = '\0';
    // A path's length counts its terminating zero and an abstract name's does not: for @ab the
    // length is the sun_path offset plus 3.
    socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (where[0] == '/'));
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // sizeof kReady - 1 leaves the string's terminator out of the datagram.
    static const char kReady[] = "READY=1";
    return fd.valid() && ::sendto(fd.get(), kReady, sizeof kReady - 1, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length) >= 0;
}

}  // namespace kelvo
