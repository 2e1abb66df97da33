// Watching names on the service manager, and waiting for a service to appear.
#include "platform/ipc/ServiceWatcher.h"

#include <algorithm>
#include <thread>

#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/RemoteBinder.h"

namespace kelvo {
namespace {

static_assert(ServiceWatcher::kMaxNames == kMaxWatchesPerConnection);

// How often findServiceWithin looks for a service manager while none answers.
constexpr std::chrono::milliseconds kLookAgain{200};

// What is left until deadline, rounded up: a wait never ends before its deadline.
std::chrono::milliseconds until(Deadline deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

Parcel requestFor(const String16& name) {
    Parcel data;
    data.writeInterfaceToken(String16(kServiceManagerDescriptor));
    data.writeString16(name);
    return data;
}

class ManagerWatcher : public ServiceWatcher {
  public:
    ManagerWatcher()
        : manager_(new RemoteBinder(ObjectAddress{kServiceManagerSocket, 0, 0, 0, 0},
                                    PeerRule::TrustedManager)) {}

    // One round trip that shows that a trusted service manager answers.
    StatusCode ping(std::chrono::milliseconds timeout) {
        Parcel reply;
        StatusCode status = request(DESCRIPTOR_QUERY_CODE, Parcel(), reply, timeout);
        if (status == OK && reply.readString16() != String16(kServiceManagerDescriptor)) {
            status = lost_ = BAD_MESSAGE;
        }
        return status;
    }

    StatusCode watch(const String16& name, sp<IBinder>* service) override {
        return watchWithin(name, service, kManagerTimeout);
    }

    StatusCode watchWithin(const String16& name, sp<IBinder>* service,
                           std::chrono::milliseconds timeout) {
        *service = nullptr;
        if (!isValidServiceName(name)) return BAD_VALUE;
        Parcel reply;
        StatusCode status = request(manager_code::kWatch, requestFor(name), reply, timeout);
        if (status == OK && reply.readStrongBinder(service) != OK) status = lost_ = BAD_MESSAGE;
        return status;
    }

    StatusCode unwatch(const String16& name) override {
        Parcel reply;
        return request(manager_code::kUnwatch, requestFor(name), reply, kManagerTimeout);
    }

    StatusCode nextChange(std::chrono::milliseconds timeout, String16* name,
                          sp<IBinder>* service) override {
        *service = nullptr;
        const Deadline deadline = deadlineAfter(timeout);
        for (;;) {
            // Longer waits than the service manager takes are asked for in turns.
            std::chrono::milliseconds wait = std::min(until(deadline), kMaxChangeWait);
            Parcel data;
            data.writeInterfaceToken(String16(kServiceManagerDescriptor));
            data.writeInt32(static_cast<int32_t>(wait.count()));
            Parcel reply;
            StatusCode status =
                request(manager_code::kNextChange, data, reply, wait + kManagerTimeout);
            if (status == TIMED_OUT && lost_ == OK && Clock::now() < deadline) continue;
            if (status != OK) return status;
            if (reply.readString16(name) != OK || reply.readStrongBinder(service) != OK) {
                *service = nullptr;
                return lost_ = BAD_MESSAGE;
            }
            return OK;
        }
    }

    bool lost() const { return lost_ != OK; }

  private:
    // The service manager's answer; a failure to get one loses it for good.
    StatusCode request(uint32_t code, const Parcel& data, Parcel& reply,
                       std::chrono::milliseconds timeout) {
        if (lost_ != OK) return lost_;
        StatusCode answered = OK;
        StatusCode status = manager_->exchangeWithin(code, data, reply, 0, timeout, &answered);
        if (status == OK) return answered;
        lost_ = status == DEAD_OBJECT ? NO_SERVICE_MANAGER : status;
        return lost_;
    }

    sp<RemoteBinder> manager_;
    StatusCode lost_ = OK;
};

}  // namespace

sp<ServiceWatcher> ServiceWatcher::connect() {
    sp<ManagerWatcher> watcher = new ManagerWatcher;
    if (watcher->ping(kManagerTimeout) != OK) return nullptr;
    return watcher;
}

StatusCode findServiceWithin(const String16& name, std::chrono::milliseconds timeout,
                             sp<IBinder>* service) {
    *service = nullptr;
    if (!isValidServiceName(name)) return BAD_VALUE;
    const Deadline deadline = deadlineAfter(timeout);
    bool answered = false;
    for (bool first = true;; first = false) {
        // The first round asks whatever the timeout, with the wait of any request, so a live
        // service manager is always heard: a zero timeout looks once.
        auto wait = [&] {
            return first ? kManagerTimeout : std::min(until(deadline), kManagerTimeout);
        };
        // A watch on a new connection says what is registered now, and then every change.
        sp<ManagerWatcher> watcher = new ManagerWatcher;
        StatusCode status = watcher->ping(wait());
        if (status == OK) {
            answered = true;
            status = watcher->watchWithin(name, service, wait());
        }
        while (status == OK && *service == nullptr) {
            String16 changed;
            status = watcher->nextChange(until(deadline), &changed, service);
        }
        // TIMED_OUT at the deadline, or the service manager's refusal.
        if (!watcher->lost()) return status;
        // Without a service manager (none yet, or one that went away), look again shortly.
        if (until(deadline).count() == 0) return answered ? TIMED_OUT : NO_SERVICE_MANAGER;
        std::this_thread::sleep_for(std::min(until(deadline), kLookAgain));
    }
}

}  // namespace kelvo
