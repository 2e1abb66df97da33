// The objects a host serves, by number, who holds each of them, and the dispatch of a
// transaction to one of them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/ipc/Wire.h"
#include "platform/ipc/host/LocalBinder.h"
#include "platform/ipc/host/ServingContext.h"
#include "platform/ipc/server/Reply.h"

namespace kelvo {

// The table holds an object strongly while something outside this process may reach it:
// - it is pinned: published by the program, or registered under a name, until unpublish();
// - a peer process holds it, through a holder connection that acquired it;
// - it is handed out: written into a reply that the peer has not yet had the chance to
//   acquire from (see handOut);
// - it was published for a peer just now and some parcel still holds it.
// When none of these holds, the table lets go of it, and it goes when its last local sp does;
// its number is never given again, so a reference to it can never reach another object.
// Threads: every call from any thread.
class ObjectTable : public ObjectPublisher {
  public:
    // The most objects one holder connection, and one user's holder connections together, may
    // hold; an acquire past them is refused with USER_SHARE_FULL.
    static constexpr size_t kMaxHeldPerHolder = 2048;
    static constexpr size_t kMaxHeldPerUser = 16384;
    // The most objects handed out on one connection and not yet taken back.
    static constexpr size_t kMaxHandedOut = 4096;

    // Objects published here are reached at socketName; every reference carries token, the
    // host's lifetime, and this process's identity.
    ObjectTable(std::string socketName, uint64_t token);
    // The objects still here forget their address.
    ~ObjectTable() override;
    ObjectTable(const ObjectTable&) = delete;
    ObjectTable& operator=(const ObjectTable&) = delete;

    // Gives object its address and pins it until unpublish(). An object already published
    // (here or by another host) keeps the address it has, and is pinned when it is here.
    StatusCode publish(const sp<LocalBinder>& object);
    // The same for an object written into a parcel for a peer: held only while a peer holds
    // it, it is handed out, or a parcel still holds it.
    StatusCode publishForPeer(const sp<LocalBinder>& object) override;
    // Takes object out at once: no peer reaches it any more. The holder connections that held
    // it are put in *holders, and its number in *id, to be told. BAD_VALUE when it is not here.
    StatusCode unpublish(const LocalBinder& object, std::vector<ConnectionId>* holders,
                         uint32_t* id);

    // The object that request is for; null when it names another host's token or no object
    // of ours.
    sp<LocalBinder> find(const FrameHeader& request);

    // The peer on connection holder, of user uid, holds object id: OK, DEAD_OBJECT when there
    // is no such object (gone, or never), USER_SHARE_FULL past kMaxHeldPerHolder or
    // kMaxHeldPerUser. Acquiring twice is holding once.
    StatusCode acquire(ConnectionId holder, uid_t uid, uint32_t id);
    // It no longer does; nothing when it did not.
    void release(ConnectionId holder, uint32_t id);
    // Objects of this table written into a reply sent on connection carrier: held until
    // takeBack(carrier), or until the connection closes.
    void handOut(ConnectionId carrier, const std::vector<uint32_t>& ids);
    void takeBack(ConnectionId carrier);
    // The connection has closed: all it held, and all handed out on it, are let go of.
    void dropConnection(ConnectionId connection);
    // Lets go of what was published for a peer and that nothing holds any more.
    void sweep();
    // The objects whose last holding peer has let go since the last call, for onPeersGone.
    std::vector<sp<LocalBinder>> takeUnheld();

    bool isOurs(const ObjectAddress& address) const {
        return address.hostToken == token_ && address.socketName == socketName_;
    }
    const std::string& socketName() const { return socketName_; }
    // How many objects are here, and how many references peers hold in all.
    size_t size();
    size_t heldCount();
    uint64_t token() const { return token_; }

  private:
    struct Entry {
        sp<LocalBinder> object;
        bool pinned = false;
        size_t holders = 0;    // holder connections that hold it
        size_t handedOut = 0;  // times handed out and not yet taken back
        bool held = false;     // a peer has held it: tell it when the last one lets go
    };
    struct Holder {
        uid_t uid;
        std::unordered_set<uint32_t> objects;
    };
    StatusCode publishLocked(const sp<LocalBinder>& object, bool pinned);
    // With lock_ held: lets go of entry id when nothing holds it any more.
    void settle(uint32_t id);
    void forget(std::unordered_map<uint32_t, Entry>::iterator entry);

    const std::string socketName_;
    const uint64_t token_;
    std::mutex lock_;
    uint32_t nextId_ = 1;
    std::unordered_map<uint32_t, Entry> entries_;
    std::unordered_map<ConnectionId, Holder> holders_;
    std::unordered_map<uid_t, size_t> heldByUser_;
    std::unordered_map<ConnectionId, std::deque<uint32_t>> handedOut_;
    std::vector<uint32_t> fresh_;           // published for a peer, held by nothing yet
    std::vector<sp<LocalBinder>> unheld_;   // their last peer let go, to be told
    std::vector<sp<LocalBinder>> dropped_;  // let go of under the lock, to go after it
};

}  // namespace kelvo
