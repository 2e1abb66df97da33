// Connection limits and the choice of the connection that makes room.
#include "platform/ipc/server/Admission.h"

#include <algorithm>

namespace kelvo {

// Counts only the user's unpinned connections, which are what decide compares against the per-user
// limit.
size_t Admission::countOf(uid_t uid) const {
    auto found = users_.find(uid);
    return found == users_.end() ? 0 : found->second.count;
}

size_t Admission::pinnedOf(uid_t uid) const {
    auto found = users_.find(uid);
    return found == users_.end() ? 0 : found->second.pinned;
}

bool Admission::isPrivileged(uid_t uid) const {
    return std::find(privileged_.begin(), privileged_.end(), uid) != privileged_.end();
}

// TimePoint::max() lets any idle or stalled connection of the user qualify, however recent.
bool Admission::victimOf(uid_t uid, ConnectionId* victim) const {
    auto found = users_.find(uid);
    return found != users_.end() && found->second.victim(TimePoint::max(), victim);
}

// Keeps, in uid order, the user with the largest unpinned count that has a connection idle or
// stalled since before `before`; on a tie the lower uid stays. Example: counts 10 (all busy) and 6
// (one idle) choose the idle connection of the user with 6.
bool Admission::heaviestUsersVictim(TimePoint before, bool unprivilegedOnly,
                                    ConnectionId* victim) const {
    const User* heaviest = nullptr;
    ConnectionId chosen = 0;
    for (const auto& entry : users_) {
        const User& user = entry.second;
        if (unprivilegedOnly && isPrivileged(entry.first)) continue;
        ConnectionId candidate = 0;
        if ((heaviest == nullptr || user.count > heaviest->count) &&
            user.victim(before, &candidate)) {
            heaviest = &user;
            chosen = candidate;
        }
    }
    if (heaviest == nullptr) return false;
    *victim = chosen;
    return true;
}

Admission::Decision Admission::decide(uid_t uid) const {
    Decision decision;
    // Refused, admit false, when the user has no idle or stalled connection of its own; other
    // users' connections are not taken here.
    if (countOf(uid) >= maxPerUser_) {
        // At its own limit a user makes room from its own connections only.
        decision.evict = victimOf(uid, &decision.victim);
        decision.admit = decision.evict;
        return decision;
    }
    // The reserve is the privileged users' alone: past the places left to the others, an
    // unprivileged newcomer takes the place of another unprivileged connection or none.
    const bool reserveBinds =
        !isPrivileged(uid) && reserved_ > 0 && unprivileged_ + reserved_ >= maxConnections_;
    // When every place is taken, a privileged newcomer may displace any user's connection,
    // privileged ones among them; with no victim the newcomer is refused.
    if (reserveBinds || connections_.size() >= maxConnections_) {
        decision.evict = heaviestUsersVictim(TimePoint::max(), reserveBinds, &decision.victim);
        decision.admit = decision.evict;
        return decision;
    }
    decision.admit = true;
    return decision;
}

bool Admission::victimForRoom(TimePoint before, ConnectionId* victim) const {
    return heaviestUsersVictim(before, false, victim);
}

bool Admission::mayPin(ConnectionId id) const {
    auto found = connections_.find(id);
    if (found == connections_.end()) return false;
    const Entry& entry = found->second;
    // The pinned share is maxPerUser_, as large as the clients' share; privileged users have no
    // bound on it.
    return entry.pinned || isPrivileged(entry.uid) || pinnedOf(entry.uid) < maxPerUser_;
}

void Admission::setLimits(size_t maxConnections, size_t maxPerUser) {
    maxConnections_ = maxConnections;
    maxPerUser_ = maxPerUser;
}

void Admission::setReserve(size_t places, std::vector<uid_t> privileged) {
    reserved_ = places;
    privileged_ = std::move(privileged);
}

void Admission::add(ConnectionId id, uid_t uid) {
    // An id already known is ignored, so adding twice never counts twice.
    if (!connections_.emplace(id, Entry{uid}).second) return;
    ++users_[uid].count;
    if (!isPrivileged(uid)) ++unprivileged_;
}

void Admission::forgetIfEmpty(uid_t uid) {
    auto user = users_.find(uid);
    if (user != users_.end() && user->second.count == 0 && user->second.pinned == 0) {
        users_.erase(user);
    }
}

void Admission::remove(ConnectionId id) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    // Takes the connection out of its idle or stalled queue first, so no queue names a connection
    // that is gone.
    setRoom(id, Room::Never, {});
    const uid_t uid = found->second.uid;
    User& user = users_[uid];
    // Lowers whichever counter pin left the connection in.
    --(found->second.pinned ? user.pinned : user.count);
    if (!isPrivileged(uid)) --unprivileged_;
    connections_.erase(found);
    forgetIfEmpty(uid);
}

void Admission::pin(ConnectionId id) {
    auto found = connections_.find(id);
    if (found == connections_.end() || found->second.pinned) return;
    // Must come before pinned is set: setRoom does nothing for a pinned entry, so later it would
    // leave the connection in a queue to be chosen as a victim.
    setRoom(id, Room::Never, {});
    found->second.pinned = true;
    User& user = users_[found->second.uid];
    --user.count;
    ++user.pinned;
}

void Admission::setRoom(ConnectionId id, Room room, TimePoint since) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    Entry& entry = found->second;
    // A new time for the same room still moves the entry within its queue.
    if (entry.pinned || (entry.room == room && entry.since == since)) return;
    User& user = users_[entry.uid];
    if (entry.room != Room::Never) {
        (entry.room == Room::Idle ? user.idle : user.stalled).erase({entry.since, id});
    }
    entry.room = room;
    entry.since = since;
    if (room != Room::Never) (room == Room::Idle ? user.idle : user.stalled).emplace(since, id);
}

}  // namespace kelvo
