// A proxy for a service object in another process.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/ipc/HostLink.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/Socket.h"

namespace kelvo {

class RemoteBinder : public IBinder {
  public:
    // Proxies of objects of one host share its connections in this process: one is opened on
    // first use and kept while a proxy of that host lives (and for the few hosts used last),
    // more only while transactions overlap. A TrustedManager proxy has a connection of its own.
    explicit RemoteBinder(ObjectAddress address, PeerRule rule = PeerRule::ServingProcess);
    ~RemoteBinder() override;

    // Connects to the host now rather than at the first transaction. DEAD_OBJECT when the
    // host is not there or is not who the address says; for a TrustedManager proxy
    // NO_SERVICE_MANAGER then.
    StatusCode connect();

    // One transaction on a connection to the host. A connection on which anything failed (a
    // timeout, a malformed reply) is closed, so a late reply can never be taken for the answer
    // to a later transaction; the next transaction opens a new one. The data's type table goes
    // with it once the host has shown that it reads one. The top bit of flags is the runtime's
    // (BAD_VALUE when a caller sets it).
    StatusCode sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                               uint32_t flags) override;
    StatusCode sendTransactionWithin(uint32_t code, const Parcel& data, Parcel& reply,
                                     uint32_t flags, std::chrono::milliseconds timeout) override;
    // The same, telling a failure to get any answer (returned) from the answer's own status
    // (in *answered, when OK is returned).
    StatusCode exchange(uint32_t code, const Parcel& data, Parcel& reply, uint32_t flags,
                        StatusCode* answered);
    // And with a wait of its own: TIMED_OUT at once, with nothing sent, when it is not
    // positive.
    StatusCode exchangeWithin(uint32_t code, const Parcel& data, Parcel& reply, uint32_t flags,
                              std::chrono::milliseconds timeout, StatusCode* answered);
    // Numbered on the link's numbered connection to a host of this runtime; otherwise on this
    // thread, as IBinder says.
    std::shared_ptr<PendingCall> startTransaction(uint32_t code, const Parcel& data, uint32_t flags,
                                                  std::chrono::milliseconds timeout,
                                                  ReplyCallback onDone = nullptr) override;
    StatusCode peerAddress(ObjectAddress* address) override;

    // Ends the transactions in progress on this proxy's connections at once and fails every
    // later one; from any thread. For a proxy with connections of its own (TrustedManager).
    void abort();

    // False once the host has closed the connection this proxy holds, or there is none. A
    // connection carries nothing unasked, so anything readable on an idle one means the peer
    // has gone.
    bool isConnected();

    // Makes this process a holder of the object on its host (HostLink::acquire). References
    // read from the service manager are not acquired: a registered object lives while its name
    // does, so kelvo, which only reads those, sends nothing more.
    StatusCode acquire();
    Result<uint64_t> watchDeath(std::function<void()> onDeath) override;
    StatusCode unwatchDeath(uint64_t watch) override;

    const ObjectAddress& address() const { return address_; }
    // Overrides the wait for replies other than the descriptor query; from any thread.
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  private:
    // Makes reply the service's error that it carries: BAD_MESSAGE when it is not one.
    static StatusCode takeServiceError(Parcel& reply);
    // The request's header as the link stands now.
    FrameHeader requestFor(uint32_t code, uint32_t flags) const;
    // What a transaction's end tells the link and the process, and the reply as its caller
    // sees it: the status of the exchange, and the host's in *answered. lossIsDeath: a
    // connection lost (DEAD_OBJECT) is the host's death; the numbered connection may be lost
    // for its own sake, and the holder connection tells deaths then.
    static StatusCode settle(HostLink& link, uint32_t objectId, bool counted, uint32_t code,
                             const FrameHeader& request, StatusCode status, StatusCode* answered,
                             Parcel& reply, bool lossIsDeath);
    const ObjectAddress address_;
    const std::shared_ptr<HostLink> link_;
    bool counted_ = false;  // among the link's proxies
    std::atomic<std::chrono::milliseconds> timeout_{kTransactionTimeout};
};

}  // namespace kelvo
