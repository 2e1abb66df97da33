// Serves this process's local objects to other processes and keeps their names registered.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/Export.h"
#include "platform/ipc/host/LocalBinder.h"

namespace kelvo {

// A host listens on a socket name of its own, made unique by the process id and a random
// token; every reference to one of its objects carries that token and this process's
// identity, so a reference outlives neither the host nor its socket name.
//
// Connections are served by one event loop; service code runs on a pool of worker threads
// that the host owns, one per transaction in progress. Peers are held to limits that follow
// the process's own (descriptors, threads, address space): at most kMaxConnections
// connections and a quarter of them for one user, idle ones closed to make room; shares of the
// workers in all, per object, per user and per user on one object, so that an object that
// never answers holds only part of them (a request that finds no share is refused with
// HOST_BUSY, which a proxy retries); a frame must arrive whole within 5 seconds and a reply be
// taken within 5 seconds; the bytes held for peers are bounded per connection, per user and in
// all. The descriptor query is answered on the loop, whatever the workers do. An exception
// thrown by service code fails its transaction only.
//
// Starting a host fixes the process's malloc threshold for blocks mapped on their own at
// 128 KiB, so that a large frame's memory goes back to the system when it is freed, whatever
// thread frees it; without it the bound on the bytes held for peers would not hold. A program
// that wants another threshold sets it after start().
//
// Destroying a host stops its loop, lets the transactions in progress finish (callerIsWaiting
// turns false for them, so a patient service can give up) and returns once no thread of it
// is left.
// Threads: start, publish, registerService and setProblemReporter may be called from any
// thread, the problem reporter among them; the destructor from any thread but a worker or
// the reporter of the host itself, once no other call to it is in progress.
class KELVO_EXPORT ServiceHost {
  public:
    static constexpr size_t kMaxConnections = 256;
    static constexpr size_t kMaxConnectionsPerUser = 64;

    // Told, on a thread of the host's, about a name that a service manager refused after a
    // reconnection or when it first came; the name is then dropped. It may call the host.
    using ProblemReporter = std::function<void(const String16& name, StatusCode status)>;

    ServiceHost();
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Opens the socket and starts serving. Must precede publish and registerService.
    // HOST_BUSY when the threads it needs cannot be made, DEAD_OBJECT when the socket cannot
    // be opened; BAD_VALUE once the host has stopped. The host's threads never take SIGTERM
    // or SIGINT: they are left to the program's own threads.
    StatusCode start();
    // Makes object reachable by peers and gives it its address, and keeps it so until
    // unpublish(); an object published already keeps the one it has. BAD_VALUE for a null
    // object, or when the host does not serve.
    StatusCode publish(const sp<LocalBinder>& object);
    // Makes object reachable by peers only while some process holds it: a peer that read a
    // reference to it, until its last proxy goes or the peer ends, or a parcel it is written
    // into, until the peer has read it. What writing a local object into a parcel does, on the
    // host serving the transaction in progress or else on forThisProcess().
    StatusCode publishForPeer(const sp<LocalBinder>& object);
    // Takes object out at once, whoever holds it: the processes that hold it are told that it
    // is gone (their death watchers are called), and a transaction to it fails with
    // DEAD_OBJECT. It may be published again, under a new number. BAD_VALUE when it is not
    // published here.
    StatusCode unpublish(const sp<LocalBinder>& object);
    // Publishes object and registers it under name, now and after every reconnection to a
    // restarted service manager. NO_SERVICE_MANAGER when no trusted service manager answers
    // now: the name is kept and registered as soon as one does. Otherwise a failure is final
    // for the name: ALREADY_EXISTS (a live registrant holds it), PERMISSION_DENIED (the
    // service manager's policy does not grant it), BAD_VALUE (outside the rules for names, or
    // the host does not serve), TOO_MANY_NAMES, USER_SHARE_FULL or TABLE_FULL.
    StatusCode registerService(const String16& name, const sp<LocalBinder>& object);
    // Sets who is told of the names refused later (ProblemReporter).
    void setProblemReporter(ProblemReporter reporter);

    // The host of this process's objects that are written into a parcel outside any host's
    // transaction (a client's listener, say), started on the first need and serving until
    // the process ends; null when it cannot start. A process that writes no local object
    // into a parcel never starts it, nor any thread.
    static ServiceHost* forThisProcess();

    // Serves until SIGTERM or SIGINT comes, then stops as the destructor would: the names
    // go, the loop stops, and the transactions in progress are waited for. Sets *signal to
    // the signal that came. It blocks both signals in the calling thread; one that comes
    // before the call ends the process as usual, unless the program blocked it already.
    // BAD_VALUE before start(). The host serves nothing more afterwards.
    StatusCode serveUntilStopSignal(int* signal = nullptr);

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Takes object out of forThisProcess()'s objects at once, as ServiceHost::unpublish does;
// BAD_VALUE when it is not among them.
KELVO_EXPORT StatusCode unpublish(const sp<LocalBinder>& object);

}  // namespace kelvo
