// The service manager's event loop and its answers to the registry transactions.
#include "servicemanager/ManagerServer.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ipc/IBinder.h"
#include "platform/ipc/ServiceManager.h"

namespace kelvo {
namespace {

// Tags in the epoll data for the two descriptors that are not connections.
constexpr uint64_t kListenerTag = ~uint64_t{0};
constexpr uint64_t kStopTag = ~uint64_t{0} - 1;

}  // namespace

ManagerServer::ManagerServer() : ownUid_(::geteuid()) {}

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
        auto connection = std::make_unique<Connection>();
        connection->fd.reset(fd);
        connection->id = nextId_++;
        connection->mayRegister = uid == 0 || uid == ownUid_;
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
    size_t had = connection.input.size();
    connection.input.resize(had + kReadChunk);
    ssize_t n = ::recv(connection.fd.get(), connection.input.data() + had, kReadChunk, 0);
    if (n <= 0) {
        connection.input.resize(had);
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    connection.input.resize(had + static_cast<size_t>(n));

    size_t used = 0;
    while (connection.input.size() - used >= FrameHeader::kSize) {
        FrameHeader request;
        if (request.decode(connection.input.data() + used) != OK) return false;
        size_t frameSize = FrameHeader::kSize + request.bodySize();
        if (connection.input.size() - used < frameSize) break;
        Parcel data;
        if (request.kind != FrameKind::Transaction ||
            decodeBody(request, connection.input.data() + used + FrameHeader::kSize, &data) != OK) {
            return false;
        }
        used += frameSize;

        Parcel reply;
        StatusCode status = handle(connection, request, data, reply);
        if (status != OK) reply.clear();
        FrameHeader answer;
        answer.kind = FrameKind::Reply;
        answer.codeOrStatus = static_cast<uint32_t>(status);
        std::vector<uint8_t> bytes = encodeFrame(answer, reply);
        connection.output.insert(connection.output.end(), bytes.begin(), bytes.end());
        if (connection.output.size() - connection.outputSent > kMaxPendingOutput) return false;
    }
    connection.input.erase(connection.input.begin(),
                           connection.input.begin() + static_cast<std::ptrdiff_t>(used));
    return flush(connection);
}

bool ManagerServer::flush(Connection& connection) {
    while (connection.outputSent < connection.output.size()) {
        ssize_t n = ::send(connection.fd.get(), connection.output.data() + connection.outputSent,
                           connection.output.size() - connection.outputSent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            break;
        }
        connection.outputSent += static_cast<size_t>(n);
    }
    if (connection.outputSent == connection.output.size()) {
        connection.output.clear();
        connection.outputSent = 0;
    }
    updateInterest(connection);
    return true;
}

void ManagerServer::updateInterest(Connection& connection) {
    bool wants = !connection.output.empty();
    if (wants == connection.wantsOutput) return;
    epoll_event event{};
    event.events = EPOLLIN | (wants ? EPOLLOUT : 0u);
    event.data.u64 = static_cast<uint64_t>(connection.fd.get());
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection.fd.get(), &event);
    connection.wantsOutput = wants;
}

void ManagerServer::close(Connection& connection) {
    // The names go with the connection that registered them, at once.
    registry_.dropOwner(connection.id);
    int fd = connection.fd.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    connections_.erase(fd);
}

StatusCode ManagerServer::handle(Connection& connection, const FrameHeader& request,
                                 const Parcel& data, Parcel& reply) {
    if (request.target != 0 || request.hostToken != 0) return DEAD_OBJECT;
    if (request.codeOrStatus == DESCRIPTOR_QUERY_CODE) {
        return reply.writeString16(String16(kServiceManagerDescriptor));
    }
    if (!data.checkInterfaceToken(String16(kServiceManagerDescriptor))) return BAD_VALUE;

    switch (request.codeOrStatus) {
        case manager_code::kFind: {
            String16 name;
            if (data.readString16(&name) != OK) return BAD_VALUE;
            const ObjectAddress* object = registry_.find(name);
            return object ? reply.writeObjectAddress(*object) : reply.writeStrongBinder(nullptr);
        }
        case manager_code::kList: {
            Vector<String16> names = registry_.names();
            reply.writeInt32(static_cast<int32_t>(names.size()));
            for (const String16& name : names) reply.writeString16(name);
            return reply.error();
        }
        case manager_code::kRegister: {
            if (!connection.mayRegister) return PERMISSION_DENIED;
            String16 name;
            ObjectAddress object;
            bool isNull = true;
            if (data.readString16(&name) != OK || data.readObjectAddress(&object, &isNull) != OK ||
                isNull) {
                return BAD_VALUE;
            }
            return registry_.add(name, object, connection.id);
        }
        default:
            return UNKNOWN_CODE;
    }
}

}  // namespace kelvo
