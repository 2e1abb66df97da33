// The service manager's event loop: accepting peers and moving their bytes.
#include "servicemanager/ManagerServer.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>


namespace kelvo {
namespace {

// Tags in the epoll data for the two descriptors that are not connections.
constexpr uint64_t kListenerTag = ~uint64_t{0};
constexpr uint64_t kStopTag = ~uint64_t{0} - 1;

}  // namespace

ManagerServer::ManagerServer() : ownUid_(::geteuid()), readBuffer_(kReadChunk) {}

StatusCode ManagerServer::listen(const std::string& socketName) {
    int fd = listenAbstract(socketName, 128);
    if (fd < 0) return fd == -EADDRINUSE ? ALREADY_EXISTS : DEAD_OBJECT;
    listener_.reset(fd);
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return DEAD_OBJECT;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kListenerTag;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &event) != 0) return DEAD_OBJECT;
    return OK;
}

void ManagerServer::run(int stopFd) {
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.u64 = kStopTag;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stopFd, &stop);

    epoll_event events[64];
    for (;;) {
        int count = ::epoll_wait(epoll_.get(), events, 64, -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < count; ++i) {
            uint64_t tag = events[i].data.u64;
            if (tag == kStopTag) return;
            if (tag == kListenerTag) {
                acceptAll();
                continue;
            }
            auto found = connections_.find(static_cast<int>(tag));
            if (found == connections_.end()) continue;  // closed earlier in this batch
            Connection& connection = *found->second;
            bool keep = true;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) keep = onReadable(connection);
            if (keep && (events[i].events & EPOLLOUT)) keep = flush(connection);
            if (!keep) close(connection);
        }
    }
}

void ManagerServer::acceptAll() {
    for (;;) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        pid_t pid = 0;
        uid_t uid = 0;
        if (connections_.size() >= kMaxConnections || !peerCredentials(fd, &pid, &uid)) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>(
            fd, ManagerSession(registry_, nextId_++, uid == 0 || uid == ownUid_));
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = static_cast<uint64_t>(fd);
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) continue;
        connections_.emplace(fd, std::move(connection));
    }
}

bool ManagerServer::onReadable(Connection& connection) {
    // One read per wakeup keeps a busy peer from starving the others; epoll is level
    // triggered, so whatever is left brings us back.
    ssize_t n = ::recv(connection.fd.get(), readBuffer_.data(), readBuffer_.size(), 0);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
    return connection.session.receive(readBuffer_.data(), static_cast<size_t>(n)) &&
           flush(connection);
}

bool ManagerServer::flush(Connection& connection) {
    ManagerSession& session = connection.session;
    while (session.pendingSize() > 0) {
        ssize_t n =
            ::send(connection.fd.get(), session.pending(), session.pendingSize(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            break;
        }
        session.sent(static_cast<size_t>(n));
    }
    updateInterest(connection);
    return true;
}

void ManagerServer::updateInterest(Connection& connection) {
    bool wants = connection.session.pendingSize() > 0;
    if (wants == connection.wantsOutput) return;
    epoll_event event{};
    event.events = EPOLLIN | (wants ? EPOLLOUT : 0u);
    event.data.u64 = static_cast<uint64_t>(connection.fd.get());
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection.fd.get(), &event);
    connection.wantsOutput = wants;
}

void ManagerServer::close(Connection& connection) {
    // The names go with the connection that registered them, at once.
    registry_.dropOwner(connection.session.id());
    int fd = connection.fd.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    connections_.erase(fd);
}

}  // namespace kelvo
