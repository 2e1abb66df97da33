// An asynchronous transaction, from IBinder::startTransaction until its reply.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/Export.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/Status.h"

namespace kelvo {

// A call is done once: with its reply, its deadline passed, or canceled; whichever comes
// first decides, and the others change nothing. Its callback runs once, on the thread that
// made it done, before waiters see it done: it must not wait for its own call.
// Threads: any thread may wait for, look at or cancel a call, several at once.
class KELVO_EXPORT PendingCall {
  public:
    explicit PendingCall(ReplyCallback onDone = nullptr) : onDone_(std::move(onDone)) {}
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    // Waits until the call is done and returns its status. The call's own deadline bounds the
    // wait.
    StatusCode wait();
    bool isDone() const;
    // The reply once the call is done with OK (or SERVICE_ERROR, with the service's error);
    // empty otherwise. It does not change after the call is done.
    Parcel& reply() { return reply_; }

    // Ends the call with CANCELED, unless it is done already (false then). The host may still
    // serve the transaction; its reply, when it comes, is dropped.
    bool cancel();
    // Makes the call done with status and reply: the library's to call, and a test double's.
    // False, and nothing changed, when it was done already.
    bool complete(StatusCode status, Parcel&& reply);

  private:
    mutable std::mutex lock_;
    std::condition_variable doneChanged_;
    bool decided_ = false;  // its end is known, and its callback runs
    bool done_ = false;
    StatusCode status_ = OK;
    Parcel reply_;
    ReplyCallback onDone_;
};

}  // namespace kelvo
