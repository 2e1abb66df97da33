// Local service objects and the identity of the caller being served.
#include "platform/ipc/LocalBinder.h"

#include <poll.h>
#include <unistd.h>

namespace kelvo {
namespace {

// Per thread, so each thread serving a transaction sees only its own caller.
thread_local bool tHasCaller = false;
thread_local Caller tCaller{};
thread_local int tConnectionFd = -1;

}  // namespace

// With no ScopedCaller active on this thread, the caller is this process itself, with its own pid
// and uid.
Caller callingIdentity() { return tHasCaller ? tCaller : Caller{::getpid(), ::getuid()}; }

bool callerIsWaiting() {
    // No connection means an in-process call, whose caller always waits.
    if (tConnectionFd < 0) return true;
    // A zero timeout makes this a check, not a wait. POLLRDHUP reports that the peer closed its
    // side. A failed poll, or nothing to report, counts as still waiting.
    pollfd entry{tConnectionFd, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) <= 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

ScopedCaller::ScopedCaller(Caller caller, int connectionFd)
    : hadCaller_(tHasCaller), previous_(tCaller), previousFd_(tConnectionFd) {
    tHasCaller = true;
    tCaller = caller;
    tConnectionFd = connectionFd;
}

ScopedCaller::~ScopedCaller() {
    tHasCaller = hadCaller_;
    tCaller = previous_;
    tConnectionFd = previousFd_;
}

StatusCode LocalBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                        uint32_t flags) {
    // The query is answered before onTransaction, so an override cannot change how a service names
    // itself.
    if (code == DESCRIPTOR_QUERY_CODE) return reply.writeString16(descriptor_);
    return onTransaction(code, data, reply, flags);
}

StatusCode LocalBinder::onTransaction(uint32_t, const Parcel&, Parcel&, uint32_t) {
    return UNKNOWN_CODE;
}

bool LocalBinder::isPublished() const {
    std::lock_guard lock(addressLock_);
    // An empty socket name is what unpublished means: setAddress with an empty name unpublishes
    // again.
    return !address_.socketName.empty();
}

ObjectAddress LocalBinder::address() const {
    std::lock_guard lock(addressLock_);
    return address_;
}

void LocalBinder::setAddress(const ObjectAddress& address) {
    std::lock_guard lock(addressLock_);
    address_ = address;
}

}  // namespace kelvo
