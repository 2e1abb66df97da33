// A reference to a service object: a proxy for one in another process or a local object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Export.h"
#include "platform/ipc/RefCounted.h"
#include "platform/ipc/Status.h"
#include "platform/text/String16.h"

namespace kelvo {

class Parcel;
class LocalBinder;
class PendingCall;

// What is called once an asynchronous transaction is done (PendingCall): its status, as
// sendTransaction would return it, and its reply.
using ReplyCallback = std::function<void(StatusCode status, Parcel& reply)>;

// The reserved transaction that every service answers with its interface descriptor: the
// characters '_', 'N', 'T', 'F' packed with '_' in the most significant byte.
constexpr uint32_t DESCRIPTOR_QUERY_CODE = 0x5F4E5446;
// The reserved transaction that asks an object for its interface's description, in the
// canonical text of docs/wire-format.md: '_', 'D', 'S', 'C' packed as above. The answer is one
// UTF-8 string, "none" for an object that carries no description; a host from before the code
// answers it as any code it does not know.
constexpr uint32_t DESCRIPTION_QUERY_CODE = 0x5F445343;

// A transaction flag of the platform's own: the caller does not wait for a reply. For an object
// in another process, sendTransaction returns once the frame is with the kernel, and the host
// runs the one-way transactions that one process sends it one at a time, in the order they were
// sent; nothing is answered, and reply stays empty. A caller whose host has not taken what it
// sent before waits for room within its wait, and gets HOST_BUSY, with nothing sent, when
// none comes. A one-way transaction lost to a host that died is what a death watcher is told.
// To a host from before one-way transactions it is sent as any other, and its reply is
// awaited and dropped. The service sees the flag.
constexpr uint32_t FLAG_ONE_WAY = 0x20000000;

// The largest parcel that travels in one transaction.
constexpr uint32_t kMaxParcelBytes = 1024 * 1024;

// How long sendTransaction waits for a reply of an object in another process: the descriptor
// query is short, since a listing asks every service in turn; every other transaction gets the
// platform timeout.
constexpr std::chrono::milliseconds kDescriptorQueryTimeout{2000};
constexpr std::chrono::milliseconds kTransactionTimeout{30000};

// Where a service object lives: the hosting process's socket name, the token that names that
// host's lifetime, the object's number within the host, and who serves it. A caller talks to
// the socket only when the kernel says that its listener is process pid of user uid.
struct ObjectAddress {
    std::string socketName;
    uint64_t hostToken = 0;
    uint32_t objectId = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    bool operator==(const ObjectAddress&) const = default;
};

// Threads: a reference may be shared. Transactions from several threads through one proxy run
// at once, each on a connection of its own (a process keeps at most sixteen to one host, and
// a transaction that finds them all busy waits for one within its deadline); asynchronous
// calls travel together on one; through a local object they run on the calling thread.
class KELVO_EXPORT IBinder : public RefCounted {
  public:
    // Sends one transaction and waits for its reply: for an object in another process 2 s at
    // most for the descriptor query and 30 s for any other code. Returns OK once the service
    // has answered with OK; any other value means the transaction failed, and reply is then
    // empty: the service's own status, or TIMED_OUT, DEAD_OBJECT (the object or its host has
    // gone), TOO_LARGE (data or reply past kMaxParcelBytes), BAD_MESSAGE (a malformed reply),
    // HOST_BUSY (never served: the host had no room for it, sent again after pauses of 0.5 ms
    // doubling up to 50 ms, and still none at the last try that the wait left room for).
    // flags reach the service as they are; with FLAG_ONE_WAY the call does not wait (above).
    // Any thread may call it, on one object from many threads at once.
    virtual StatusCode sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                       uint32_t flags) = 0;
    // The same, waiting timeout at most instead, from connecting to the last byte of the
    // reply, including the pauses while the host is busy; TIMED_OUT then (HOST_BUSY when the
    // host was still busy at the last try), and a timeout of 0 or less fails at once with
    // nothing sent; std::chrono::milliseconds::max() waits without limit. An object in this
    // process answers on the calling thread, and the timeout does not apply to it.
    virtual StatusCode sendTransactionWithin(uint32_t code, const Parcel& data, Parcel& reply,
                                             uint32_t flags, std::chrono::milliseconds timeout) {
        (void)timeout;
        return sendTransaction(code, data, reply, flags);
    }

    // Starts a transaction and returns at once, without waiting for its reply: the call is
    // done (PendingCall) when the reply comes, when timeout has passed since it started
    // (TIMED_OUT), or when it is canceled, and onDone, when given, is called then, once. Its
    // status and reply are what sendTransactionWithin would give; a call for which the host has
    // no worker free waits there for one, within its timeout.
    // For an object in another process of a host of this runtime, many calls from one thread
    // may be in flight at once on one connection, and onDone runs on the library's reply
    // thread, which runs every callback of the process in turn: it must not block. Otherwise
    // (an object in this process, a host from before, a program that cannot make the thread,
    // a one-way transaction) the transaction is made on the calling thread, and onDone runs
    // there before startTransaction returns. Any thread may call it.
    virtual std::shared_ptr<PendingCall> startTransaction(uint32_t code, const Parcel& data,
                                                          uint32_t flags,
                                                          std::chrono::milliseconds timeout,
                                                          ReplyCallback onDone = nullptr);

    // Where a peer reaches this object. BAD_VALUE for an object that no peer can reach.
    virtual StatusCode peerAddress(ObjectAddress* address) = 0;

    // For an object in another process: calls onDeath once, on a thread of the library's,
    // when the object goes away (its host unpublished it or stopped) or its host process
    // ends, which the kernel tells at once; when it is dead already, at once on the calling
    // thread. The value is the watch, for unwatchDeath; it lasts as long as this process holds
    // the object (a proxy of it lives). BAD_VALUE for an object in this process, which cannot
    // die under its holders; HOST_BUSY when the library's watching thread cannot be made. A watcher
    // must not block: the library's one watching thread runs every watcher of the process.
    virtual Result<uint64_t> watchDeath(std::function<void()> onDeath) {
        (void)onDeath;
        return {BAD_VALUE, 0};
    }
    // Drops a watch; BAD_VALUE when it is not there (called, dropped, or never made).
    virtual StatusCode unwatchDeath(uint64_t watch) {
        (void)watch;
        return BAD_VALUE;
    }

    // This object, when it lives in this process; null for a proxy.
    virtual LocalBinder* localBinder() { return nullptr; }
};

}  // namespace kelvo
