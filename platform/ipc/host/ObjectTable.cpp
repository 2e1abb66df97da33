// The objects a host serves, and who holds them.
#include "platform/ipc/host/ObjectTable.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace kelvo {
namespace {

// The table's lock, and the objects let go of while it was held, destroyed once it is not: an
// object's destructor is service code, which may call back into its host.
class Locked {
  public:
    // The unique_lock locks the mutex here and holds it for the Locked's whole life.
    Locked(std::mutex& lock, std::vector<sp<LocalBinder>>& dropped)
        : lock_(lock), dropped_(dropped) {}
    // The dropped objects move into a local, the lock is released, and the local dies as this
    // destructor ends, so a destructor calling back into the table does not deadlock on lock_.
    ~Locked() {
        std::vector<sp<LocalBinder>> last;
        last.swap(dropped_);
        lock_.unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    std::unique_lock<std::mutex> lock_;
    std::vector<sp<LocalBinder>>& dropped_;
};

}  // namespace

ObjectTable::ObjectTable(std::string socketName, uint64_t token)
    : socketName_(std::move(socketName)), token_(token) {}

ObjectTable::~ObjectTable() {
    // Clearing each address makes the object unpublished again, so another host may publish it
    // under an address of its own.
    for (auto& [id, entry] : entries_) entry.object->setAddress(ObjectAddress{});
}

StatusCode ObjectTable::publish(const sp<LocalBinder>& object) {
    std::lock_guard lock(lock_);
    return publishLocked(object, true);
}

StatusCode ObjectTable::publishForPeer(const sp<LocalBinder>& object) {
    std::lock_guard lock(lock_);
    return publishLocked(object, false);
}

// An already published object gets no new number; it is pinned only when the address is this
// table's, and publishForPeer never unpins it. Another host's address is left as it is and still
// yields OK.
StatusCode ObjectTable::publishLocked(const sp<LocalBinder>& object, bool pinned) {
    if (object == nullptr) return BAD_VALUE;
    if (object->isPublished()) {
        ObjectAddress address = object->address();
        auto found = isOurs(address) ? entries_.find(address.objectId) : entries_.end();
        if (found != entries_.end() && pinned) found->second.pinned = true;
        return OK;
    }
    const uint32_t id = nextId_++;
    if (id == 0) return NO_MEMORY;  // four billion numbers given: none is given twice
    Entry entry;
    entry.object = object;
    entry.pinned = pinned;
    entries_.emplace(id, std::move(entry));
    // Unpinned objects wait in fresh_ until sweep finds nothing holds them.
    if (!pinned) fresh_.push_back(id);
    object->setAddress(ObjectAddress{socketName_, token_, id, ::getpid(), ::geteuid()});
    return OK;
}

StatusCode ObjectTable::unpublish(const LocalBinder& object, std::vector<ConnectionId>* holders,
                                  uint32_t* id) {
    // Unlike release, unpublish removes the object whatever holds it: every holder set and
    // handed-out list drops its number and the per-user counts fall.
    Locked locked(lock_, dropped_);
    ObjectAddress address = object.address();
    auto found = isOurs(address) ? entries_.find(address.objectId) : entries_.end();
    if (found == entries_.end()) return BAD_VALUE;
    *id = found->first;
    for (auto& [connection, holder] : holders_) {
        if (holder.objects.erase(*id) != 0) {
            holders->push_back(connection);
            --heldByUser_[holder.uid];
        }
    }
    for (auto& [carrier, ids] : handedOut_) {
        ids.erase(std::remove(ids.begin(), ids.end(), *id), ids.end());
    }
    forget(found);
    return OK;
}

sp<LocalBinder> ObjectTable::find(const FrameHeader& request) {
    std::lock_guard lock(lock_);
    // A reference carrying another token is refused even when its object number matches one here.
    if (request.hostToken != token_) return nullptr;
    auto found = entries_.find(request.target);
    return found == entries_.end() ? nullptr : found->second.object;
}

StatusCode ObjectTable::acquire(ConnectionId holder, uid_t uid, uint32_t id) {
    std::lock_guard lock(lock_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return DEAD_OBJECT;
    // The holder record is created on first use, and its uid is fixed then; a refused acquire
    // still leaves that record.
    Holder& entry = holders_.try_emplace(holder, Holder{uid, {}}).first->second;
    if (entry.objects.count(id) != 0) return OK;
    // For example, a connection holding 2048 objects, or a user holding 16384 across its
    // connections, is refused the next one.
    if (entry.objects.size() >= kMaxHeldPerHolder || heldByUser_[uid] >= kMaxHeldPerUser) {
        return USER_SHARE_FULL;
    }
    entry.objects.insert(id);
    ++heldByUser_[uid];
    ++found->second.holders;
    // Marks the object so that settle queues it for onPeersGone once nothing holds it.
    found->second.held = true;
    return OK;
}

void ObjectTable::release(ConnectionId holder, uint32_t id) {
    Locked locked(lock_, dropped_);
    auto found = holders_.find(holder);
    if (found == holders_.end() || found->second.objects.erase(id) == 0) return;
    --heldByUser_[found->second.uid];
    --entries_.at(id).holders;
    settle(id);
}

void ObjectTable::handOut(ConnectionId carrier, const std::vector<uint32_t>& ids) {
    Locked locked(lock_, dropped_);
    std::deque<uint32_t>& out = handedOut_[carrier];
    for (uint32_t id : ids) {
        auto found = entries_.find(id);
        // Ids no longer in the table are skipped; an id listed twice is counted twice.
        if (found == entries_.end()) continue;
        ++found->second.handedOut;
        out.push_back(id);
        // The list is capped: the 4097th id pushes out the oldest, whose count drops and which may
        // be let go of at once.
        if (out.size() > kMaxHandedOut) {
            uint32_t oldest = out.front();
            out.pop_front();
            --entries_.at(oldest).handedOut;
            settle(oldest);
        }
    }
}

void ObjectTable::takeBack(ConnectionId carrier) {
    Locked locked(lock_, dropped_);
    auto found = handedOut_.find(carrier);
    if (found == handedOut_.end()) return;
    std::deque<uint32_t> ids;
    // The connection's whole list is taken and erased; each id's count then drops once per time it
    // was listed.
    ids.swap(found->second);
    handedOut_.erase(found);
    for (uint32_t id : ids) {
        auto entry = entries_.find(id);
        if (entry == entries_.end()) continue;
        --entry->second.handedOut;
        settle(id);
    }
}

void ObjectTable::dropConnection(ConnectionId connection) {
    // Handed-out ids are taken back first under their own lock, then the held ones under a new
    // one.
    takeBack(connection);
    Locked locked(lock_, dropped_);
    auto found = holders_.find(connection);
    if (found == holders_.end()) return;
    Holder holder = std::move(found->second);
    holders_.erase(found);
    heldByUser_[holder.uid] -= holder.objects.size();
    if (heldByUser_[holder.uid] == 0) heldByUser_.erase(holder.uid);
    for (uint32_t id : holder.objects) {
        --entries_.at(id).holders;
        settle(id);
    }
}

void ObjectTable::sweep() {
    Locked locked(lock_, dropped_);
    std::vector<uint32_t> fresh;
    fresh.swap(fresh_);
    // Ids that are pinned or held leave fresh_ here for good; settle lets go of the unpinned ones
    // when their counts fall.
    for (uint32_t id : fresh) {
        auto found = entries_.find(id);
        if (found == entries_.end()) continue;
        const Entry& entry = found->second;
        // Still in a parcel on its way (the table's own count is one of them), or held.
        if (entry.pinned || entry.holders > 0 || entry.handedOut > 0) continue;
        // A strong reference besides the table's keeps the id in fresh_ for the next sweep.
        if (entry.object->strongCount() > 1) {
            fresh_.push_back(id);
            continue;
        }
        forget(found);
    }
}

std::vector<sp<LocalBinder>> ObjectTable::takeUnheld() {
    std::lock_guard lock(lock_);
    std::vector<sp<LocalBinder>> unheld;
    // The queue is swapped out so the caller can notify the objects without the lock.
    unheld.swap(unheld_);
    return unheld;
}

void ObjectTable::settle(uint32_t id) {
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    if (entry.pinned || entry.holders > 0 || entry.handedOut > 0) return;
    // Only objects a peer once acquired are queued for onPeersGone; one only handed out or
    // published for a peer is dropped without notice.
    if (entry.held) unheld_.push_back(entry.object);
    forget(found);
}

void ObjectTable::forget(std::unordered_map<uint32_t, Entry>::iterator entry) {
    // Clearing the address lets the object be published again later, under a new number.
    entry->second.object->setAddress(ObjectAddress{});
    // Kept past the lock, so that no destructor runs under it.
    dropped_.push_back(std::move(entry->second.object));
    entries_.erase(entry);
}

size_t ObjectTable::size() {
    std::lock_guard lock(lock_);
    return entries_.size();
}

size_t ObjectTable::heldCount() {
    std::lock_guard lock(lock_);
    size_t held = 0;
    // Counts per connection, so an object held by two connections counts twice.
    for (const auto& [connection, holder] : holders_) held += holder.objects.size();
    return held;
}

}  // namespace kelvo
