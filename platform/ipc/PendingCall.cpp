// Asynchronous transactions: their completion once, and the calling thread's way for objects
// that cannot answer later.
#include "platform/ipc/PendingCall.h"

namespace kelvo {

StatusCode PendingCall::wait() {
    std::unique_lock lock(lock_);
    doneChanged_.wait(lock, [this] { return done_; });
    return status_;
}

bool PendingCall::isDone() const {
    std::lock_guard lock(lock_);
    return done_;
}

bool PendingCall::cancel() { return complete(CANCELED, Parcel()); }

bool PendingCall::complete(StatusCode status, Parcel&& reply) {
    ReplyCallback onDone;
    {
        std::lock_guard lock(lock_);
        if (decided_) return false;
        if (status == OK || status == SERVICE_ERROR) reply_ = std::move(reply);
        status_ = status;
        decided_ = true;
        onDone.swap(onDone_);
    }
    // Nothing changes the call any more, so the callback needs no lock.
    if (onDone != nullptr) onDone(status_, reply_);
    {
        std::lock_guard lock(lock_);
        done_ = true;
    }
    doneChanged_.notify_all();
    return true;
}

std::shared_ptr<PendingCall> IBinder::startTransaction(uint32_t code, const Parcel& data,
                                                       uint32_t flags,
                                                       std::chrono::milliseconds timeout,
                                                       ReplyCallback onDone) {
    auto call = std::make_shared<PendingCall>(std::move(onDone));
    Parcel reply;
    StatusCode status = sendTransactionWithin(code, data, reply, flags, timeout);
    call->complete(status, std::move(reply));
    return call;
}

}  // namespace kelvo
