// The service side of the runtime: accepting peers, dispatching their transactions, and
// keeping names registered across service manager restarts.
#include "platform/ipc/ServiceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "platform/ipc/RemoteBinder.h"
#include "platform/ipc/Wire.h"

namespace kelvo {
namespace {

uint64_t randomToken() {
    uint64_t token = 0;
    while (token == 0) {
        if (::getrandom(&token, sizeof token, 0) != static_cast<ssize_t>(sizeof token)) {
            token = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                    static_cast<uint64_t>(::getpid()) << 32;
        }
    }
    return token;
}

std::mutex gProcessHostLock;
ServiceHost* gProcessHost = nullptr;

}  // namespace

StatusCode ServiceHost::publishInProcess(const sp<LocalBinder>& object) {
    std::lock_guard lock(gProcessHostLock);
    return gProcessHost != nullptr ? gProcessHost->publish(object) : BAD_VALUE;
}

ServiceHost::ServiceHost() : token_(randomToken()) {
    char name[64];
    std::snprintf(name, sizeof name, "kelvo.host.%d.%016" PRIx64, static_cast<int>(::getpid()),
                  token_);
    socketName_ = name;
}

ServiceHost::~ServiceHost() {
    {
        std::lock_guard lock(gProcessHostLock);
        if (gProcessHost == this) gProcessHost = nullptr;
    }
    stopping_ = true;
    if (wakeWrite_.valid()) {
        char byte = 1;
        (void)!::write(wakeWrite_.get(), &byte, 1);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    if (watchThread_.joinable()) watchThread_.join();
    // Connection threads notice stopping_ within their poll interval.
    for (int i = 0; i < 500 && connections_ > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

StatusCode ServiceHost::start() {
    int fd = listenAbstract(socketName_, 64);
    if (fd < 0) return fd == -EADDRINUSE ? ALREADY_EXISTS : DEAD_OBJECT;
    listener_.reset(fd);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return NO_MEMORY;
    wakeRead_.reset(pipeFds[0]);
    wakeWrite_.reset(pipeFds[1]);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    watchThread_ = std::thread([this] { watchManager(); });
    std::lock_guard lock(gProcessHostLock);
    if (gProcessHost == nullptr) gProcessHost = this;
    return OK;
}

StatusCode ServiceHost::publish(const sp<LocalBinder>& object) {
    if (object == nullptr || !listener_.valid()) return BAD_VALUE;
    std::lock_guard lock(objectsLock_);
    if (object->isPublished()) return OK;
    objects_.push_back(object);
    object->setAddress(ObjectAddress{socketName_, token_, static_cast<uint32_t>(objects_.size())});
    return OK;
}

void ServiceHost::setProblemReporter(ProblemReporter reporter) {
    std::lock_guard lock(managerLock_);
    reporter_ = std::move(reporter);
}

StatusCode ServiceHost::ensureManagerLocked() {
    if (manager_ != nullptr && manager_->isConnected()) return OK;
    manager_.clear();
    sp<ServiceManagerClient> client = new ServiceManagerClient();
    if (client->connect() != OK) return NO_SERVICE_MANAGER;
    manager_ = client;
    // A new connection holds no names yet: a restarted manager has forgotten them all.
    for (const auto& [name, object] : names_) {
        StatusCode status = manager_->registerService(name, object);
        if (status != OK && reporter_) reporter_(name, status);
    }
    return OK;
}

StatusCode ServiceHost::registerService(const String16& name, const sp<LocalBinder>& object) {
    if (!isValidServiceName(name)) return BAD_VALUE;
    if (StatusCode status = publish(object); status != OK) return status;
    std::lock_guard lock(managerLock_);
    if (StatusCode status = ensureManagerLocked(); status != OK) return status;
    StatusCode status = manager_->registerService(name, object);
    if (status == OK) names_.emplace_back(name, object);
    return status;
}

void ServiceHost::watchManager() {
    while (!stopping_) {
        pollfd entry{wakeRead_.get(), POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(kReconnectInterval.count()));
        if (stopping_) break;
        std::lock_guard lock(managerLock_);
        if (!names_.empty()) ensureManagerLocked();
    }
}

void ServiceHost::acceptLoop() {
    while (!stopping_) {
        pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0 && errno != EINTR) break;
        if (stopping_) break;
        if ((entries[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors, say: the pending peer stays readable, so pause rather than spin.
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        if (connections_ >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        ++connections_;
        std::thread([this, fd] {
            serveConnection(fd);
            --connections_;
        }).detach();
    }
}

void ServiceHost::serveConnection(int rawFd) {
    UniqueFd fd(rawFd);
    Caller caller{0, static_cast<uid_t>(-1)};
    if (!peerCredentials(fd.get(), &caller.pid, &caller.uid)) return;
    while (!stopping_) {
        // Between transactions a peer may stay idle as long as it likes; once a frame has
        // begun, the whole of it must arrive within the transaction timeout.
        pollfd entry{fd.get(), POLLIN, 0};
        int ready = ::poll(&entry, 1, 250);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) return;

        FrameHeader request;
        Parcel data;
        if (readFrame(fd.get(), &request, &data, Clock::now() + kTransactionTimeout) != OK ||
            request.kind != FrameKind::Transaction) {
            return;  // A peer that sends a malformed frame is disconnected.
        }
        Parcel reply;
        StatusCode status = DEAD_OBJECT;
        if (request.hostToken == token_) {
            ScopedCaller scope(caller, fd.get());
            status = dispatch(request.target, request.codeOrStatus, data, reply, request.flags);
        }
        if (status == OK && reply.error() != OK) status = reply.error();
        if (status != OK) reply.clear();
        FrameHeader answer;
        answer.kind = FrameKind::Reply;
        answer.codeOrStatus = static_cast<uint32_t>(status);
        if (writeFrame(fd.get(), answer, reply, Clock::now() + kTransactionTimeout) != OK) return;
    }
}

StatusCode ServiceHost::dispatch(uint32_t target, uint32_t code, const Parcel& data, Parcel& reply,
                                 uint32_t flags) {
    sp<LocalBinder> object;
    {
        std::lock_guard lock(objectsLock_);
        if (target == 0 || target > objects_.size()) return DEAD_OBJECT;
        object = objects_[target - 1];
    }
    return object->sendTransaction(code, data, reply, flags);
}

}  // namespace kelvo
