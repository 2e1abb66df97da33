// Local service objects and the identity of the caller being served.
#include "platform/ipc/host/LocalBinder.h"

#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "platform/ipc/host/ServiceHost.h"
#include "platform/ipc/host/ServingContext.h"

namespace kelvo {
namespace {

// The context of the transaction this thread is serving, or null outside one; each thread has its
// own, so workers serving different callers never see each other's.
thread_local const ServingContext* tServing = nullptr;

}  // namespace

// Only descriptor is immutable and read without the lock; address and description are read and
// written under addressLock from any thread.
struct KELVO_HIDDEN LocalBinder::Impl {
    explicit Impl(String16 text) : descriptor(std::move(text)) {}
    const String16 descriptor;
    std::mutex addressLock;
    ObjectAddress address;
    std::string description;  // under addressLock
};

LocalBinder::LocalBinder(String16 descriptor) : impl_(new Impl(std::move(descriptor))) {}

LocalBinder::~LocalBinder() { delete impl_; }

const String16& LocalBinder::descriptor() const { return impl_->descriptor; }

void LocalBinder::setInterfaceDescription(std::string_view text) {
    std::lock_guard lock(impl_->addressLock);
    impl_->description = text;
}

std::string LocalBinder::interfaceDescription() const {
    std::lock_guard lock(impl_->addressLock);
    return impl_->description;
}

// Saves the thread's current context and installs this one; the destructor puts the saved one
// back, so nested scopes unwind in order and an inner serve leaves the outer caller in place.
ScopedServing::ScopedServing(const ServingContext& context) : previous_(tServing) {
    tServing = &context;
}

ScopedServing::~ScopedServing() { tServing = previous_; }

const ServingContext* currentServing() { return tServing; }

// Outside any served transaction the caller is this process itself, with its real user id.
Caller callingIdentity() { return tServing ? tServing->caller : Caller{::getpid(), ::getuid()}; }

bool callerIsWaiting() {
    if (tServing == nullptr) return true;
    if (tServing->hostStopping != nullptr && tServing->hostStopping->load()) return false;
    // A zero timeout only checks: poll returning 0 (nothing pending) or failing counts as waiting,
    // and only a hangup or error on the connection means the peer left; readable data alone does
    // not.
    pollfd entry{tServing->connectionFd, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) <= 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

StatusCode LocalBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                        uint32_t flags) {
    // Descriptors go to the service as they would from another process: duplicates of their
    // own, which the service may take over while the caller keeps its parcel's.
    if (data.descriptorCount() > 0) return serveReceived(code, Parcel(data), reply, flags);
    return serveReceived(code, data, reply, flags);
}

StatusCode LocalBinder::serveReceived(uint32_t code, const Parcel& data, Parcel& reply,
                                      uint32_t flags) {
    StatusCode status = dispatchTransaction(code, data, reply, flags);
    // Dispatch may return OK while the reply recorded a failed write; that write error then
    // becomes the status, and the branch below clears the reply.
    if (status == OK && reply.error() != OK) status = reply.error();
    if (status == SERVICE_ERROR && reply.serviceError() != nullptr) {
        // The reply is the service's error alone.
        ServiceError error = *reply.serviceError();
        reply.setServiceError(error.code, error.message);
    } else if (status != OK) {
        reply.clear();
        // The platform's status without the service's error would say nothing.
        if (status == SERVICE_ERROR) status = FAILED_TRANSACTION;
    }
    return status;
}

StatusCode LocalBinder::dispatchTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                            uint32_t flags) {
    if (code == DESCRIPTOR_QUERY_CODE) return reply.writeString16(impl_->descriptor);
    if (code == DESCRIPTION_QUERY_CODE) {
        std::string description = interfaceDescription();
        // An object with no description set answers "none" rather than an empty string.
        return reply.writeUtf8String(description.empty() ? "none" : description);
    }
    return onTransaction(code, data, reply, flags);
}

StatusCode LocalBinder::onTransaction(uint32_t, const Parcel&, Parcel&, uint32_t) {
    return UNKNOWN_CODE;
}

StatusCode LocalBinder::peerAddress(ObjectAddress* address) {
    if (!isPublished()) {
        // On the host serving the transaction in progress, else on the process's own.
        StatusCode status = UNREACHABLE_OBJECT;
        // Publishing needs an owning sp; the serving host's publisher is tried first, then the
        // process's own host, and with neither the object stays unpublished and UNREACHABLE_OBJECT
        // is returned.
        if (tServing != nullptr && tServing->publisher != nullptr) {
            status = tServing->publisher->publishForPeer(sp<LocalBinder>(this));
        } else if (ServiceHost* host = ServiceHost::forThisProcess(); host != nullptr) {
            status = host->publishForPeer(sp<LocalBinder>(this));
        }
        if (status != OK) return status;
    }
    *address = this->address();
    return OK;
}

bool LocalBinder::isPublished() const {
    std::lock_guard lock(impl_->addressLock);
    // An empty socket name marks an object no host has published; ObjectTable's forget and
    // destructor set the address back to this.
    return !impl_->address.socketName.empty();
}

ObjectAddress LocalBinder::address() const {
    std::lock_guard lock(impl_->addressLock);
    return impl_->address;
}

void LocalBinder::setAddress(const ObjectAddress& address) {
    std::lock_guard lock(impl_->addressLock);
    impl_->address = address;
}

}  // namespace kelvo
