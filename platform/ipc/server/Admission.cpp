// Connection limits and the choice of the connection that makes room.
#include "platform/ipc/server/Admission.h"

namespace kelvo {

size_t Admission::countOf(uid_t uid) const {
    auto found = users_.find(uid);
    return found == users_.end() ? 0 : found->second.count;
}

bool Admission::victimOf(uid_t uid, ConnectionId* victim) const {
    auto found = users_.find(uid);
    return found != users_.end() && found->second.victim(TimePoint::max(), victim);
}

bool Admission::heaviestUsersVictim(TimePoint before, ConnectionId* victim) const {
    const User* heaviest = nullptr;
    ConnectionId chosen = 0;
    for (const auto& entry : users_) {
        const User& user = entry.second;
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
    if (countOf(uid) >= maxPerUser_) {
        // At its own limit a user makes room from its own connections only.
        decision.evict = victimOf(uid, &decision.victim);
        decision.admit = decision.evict;
        return decision;
    }
    if (connections_.size() >= maxConnections_) {
        decision.evict = heaviestUsersVictim(TimePoint::max(), &decision.victim);
        decision.admit = decision.evict;
        return decision;
    }
    decision.admit = true;
    return decision;
}

bool Admission::victimForRoom(TimePoint before, ConnectionId* victim) const {
    return heaviestUsersVictim(before, victim);
}

void Admission::setLimits(size_t maxConnections, size_t maxPerUser) {
    maxConnections_ = maxConnections;
    maxPerUser_ = maxPerUser;
}

void Admission::add(ConnectionId id, uid_t uid) {
    if (!connections_.emplace(id, Entry{uid}).second) return;
    ++users_[uid].count;
}

void Admission::remove(ConnectionId id) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    setRoom(id, Room::Never, {});
    if (!found->second.pinned) {
        auto user = users_.find(found->second.uid);
        if (--user->second.count == 0) users_.erase(user);
    }
    connections_.erase(found);
}

void Admission::pin(ConnectionId id) {
    auto found = connections_.find(id);
    if (found == connections_.end() || found->second.pinned) return;
    setRoom(id, Room::Never, {});
    found->second.pinned = true;
    auto user = users_.find(found->second.uid);
    if (--user->second.count == 0) users_.erase(user);
}

void Admission::setRoom(ConnectionId id, Room room, TimePoint since) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    Entry& entry = found->second;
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
