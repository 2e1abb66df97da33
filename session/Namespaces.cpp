// New namespaces for a process, in a user namespace of its own when it is not root.
#include "session/Namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelvo {
namespace {

int writeFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int error = whole ? 0 : errno;
    ::close(fd);
    return error;
}

}  // namespace

int enterNamespaces(int kinds) {
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    if (user == 0 && ::unshare(kinds) == 0) return 0;
    if (::unshare(CLONE_NEWUSER | kinds) != 0) return errno;
    // Groups cannot be set in the namespace, which an unprivileged mapping of the group needs.
    if (int error = writeFile("/proc/self/setgroups", "deny")) return error;
    if (int error = writeFile("/proc/self/uid_map", "0 " + std::to_string(user) + " 1\n")) {
        return error;
    }
    return writeFile("/proc/self/gid_map", "0 " + std::to_string(group) + " 1\n");
}

}  // namespace kelvo
