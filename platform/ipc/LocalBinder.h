// The base class of service objects that live in this process.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "platform/ipc/IBinder.h"
#include "platform/ipc/Parcel.h"

namespace kelvo {

// Who sent the transaction being handled: the peer's process and user, from the socket's
// credentials, or this process itself for a call made in-process.
struct Caller {
    pid_t pid;
    uid_t uid;
};
Caller callingIdentity();
// False once the peer whose transaction is being served has closed its connection, so a
// service that takes long can give up on a caller that no longer waits. Always true for a
// transaction made in-process.
bool callerIsWaiting();

class LocalBinder : public IBinder {
  public:
    explicit LocalBinder(String16 descriptor) : descriptor_(std::move(descriptor)) {}

    const String16& descriptor() const { return descriptor_; }

    // The runtime's dispatch: the descriptor query is answered here with descriptor(), so every
    // service answers it alike; every other code goes to onTransaction.
    StatusCode sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                               uint32_t flags) override;
    LocalBinder* localBinder() override { return this; }

    // Where peers reach this object, once a host in this process serves it.
    bool isPublished() const;
    ObjectAddress address() const;
    void setAddress(const ObjectAddress& address);

  protected:
    virtual StatusCode onTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                     uint32_t flags);

  private:
    const String16 descriptor_;
    mutable std::mutex addressLock_;
    ObjectAddress address_;
};

// While it lives, callingIdentity() and callerIsWaiting() on this thread speak of the peer on
// connectionFd.
class ScopedCaller {
  public:
    ScopedCaller(Caller caller, int connectionFd);
    ~ScopedCaller();
    ScopedCaller(const ScopedCaller&) = delete;
    ScopedCaller& operator=(const ScopedCaller&) = delete;

  private:
    bool hadCaller_;
    Caller previous_;
    int previousFd_;
};

}  // namespace kelvo
