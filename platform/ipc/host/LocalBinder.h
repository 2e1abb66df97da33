// The base class of service objects that live in this process.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/Parcel.h"

namespace kelvo {

// Who sent the transaction being handled: the peer's process and user, from the socket's
// credentials, or this process itself for a call made in-process.
struct Caller {
    pid_t pid;
    uid_t uid;
};
KELVO_EXPORT Caller callingIdentity();
// False once the peer whose transaction is being served has closed its connection, or the
// host serving it is being destroyed, so a service that takes long can give up on a caller
// that no longer waits. Always true for a transaction made in-process.
KELVO_EXPORT bool callerIsWaiting();

// Threads: a host runs onTransaction on its worker threads, one per transaction in progress,
// so several run at once for several callers; a service guards its own state. A handler may
// block (a peer that gives up is seen by callerIsWaiting()), but it holds a worker and a share
// of its callers' while it does.
class KELVO_EXPORT LocalBinder : public IBinder {
  public:
    explicit LocalBinder(String16 descriptor);
    ~LocalBinder() override;

    const String16& descriptor() const;
    // What the object answers the description query with: its interface's description, which a
    // stub that kelvo-ifc generated sets as it is made; empty, answered as "none", until then.
    void setInterfaceDescription(std::string_view text);
    std::string interfaceDescription() const;
    // Whether a host answers this object's descriptor query itself (see below).
    bool descriptorQueryAnsweredByHost() const { return !dispatchesDescriptorQuery(); }

    // Runs the transaction through dispatchTransaction. Whatever it does, a failed transaction
    // leaves reply empty, and a reply that could not be written whole fails the transaction.
    // Descriptors in data reach the service as duplicates of their own, as from another
    // process.
    StatusCode sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                               uint32_t flags) final;
    // For a host: the same for a request that came from another process, whose parcel's
    // descriptors are the service's to take.
    KELVO_HIDDEN StatusCode serveReceived(uint32_t code, const Parcel& data, Parcel& reply,
                                          uint32_t flags);
    // The address a host in this process gave the object. An object that none serves yet is
    // published on the host serving the current transaction, if there is one, so a service
    // can hand out references to objects of its own without ceremony; otherwise BAD_VALUE.
    StatusCode peerAddress(ObjectAddress* address) override;
    LocalBinder* localBinder() override { return this; }
    // Told, on one of the host's worker threads, when the last process that held this object
    // has let go of it or ended, and it is neither published by the program nor registered:
    // a session or iterator handed to a client can drop what it keeps for that client.
    virtual void onPeersGone() {}

  protected:
    // The runtime's dispatch: the descriptor query is answered here with descriptor(), and the
    // description query with interfaceDescription(), so every service answers them alike;
    // every other code goes to onTransaction. Virtual only so
    // that a sample service can misbehave on purpose.
    virtual StatusCode dispatchTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                           uint32_t flags);
    // A host answers the descriptor query of its objects on its loop with descriptor(), without
    // a worker, so that it is answered at once whatever the workers do. An object that
    // answers it in dispatchTransaction instead says so here.
    virtual bool dispatchesDescriptorQuery() const { return false; }
    // Runs on one of the host's worker threads; several may run at once, for several callers.
    // It must not throw: an exception fails the transaction with SERVICE_EXCEPTION, and
    // std::bad_alloc with NO_MEMORY, but what the handler left half done stays so.
    virtual StatusCode onTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                     uint32_t flags);

  private:
    // The host that publishes an object gives it its address, once.
    friend class ObjectTable;
    KELVO_HIDDEN bool isPublished() const;
    KELVO_HIDDEN ObjectAddress address() const;
    KELVO_HIDDEN void setAddress(const ObjectAddress& address);

    // The descriptor and the address a host gave the object; the layout of LocalBinder is this
    // one pointer beside IBinder's.
    struct Impl;
    Impl* const impl_;
};

}  // namespace kelvo
