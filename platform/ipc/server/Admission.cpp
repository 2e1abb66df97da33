// Connection limits and the choice of the connection that makes room.
#include "platform/ipc/server/Admission.h"

namespace kelvo {

size_t Admission::countOf(uid_t uid) const {
    auto found = users_.find(uid);
    return found == users_.end() ? 0 : found->second.count;
}

bool Admission::oldestIdleOf(uid_t uid, ConnectionId* victim) const {
    auto found = users_.find(uid);
    if (found == users_.end() || found->second.idle.empty()) return false;
    *victim = found->second.idle.begin()->second;
    return true;
}

bool Admission::heaviestUsersIdle(ConnectionId* victim) const {
    const User* heaviest = nullptr;
    for (const auto& [uid, user] : users_) {
        if (user.idle.empty()) continue;
        if (heaviest == nullptr || user.count > heaviest->count ||
            (user.count == heaviest->count &&
             user.idle.begin()->first < heaviest->idle.begin()->first)) {
            heaviest = &user;
        }
    }
    if (heaviest == nullptr) return false;
    *victim = heaviest->idle.begin()->second;
    return true;
}

Admission::Decision Admission::decide(uid_t uid) const {
    Decision decision;
    if (countOf(uid) >= maxPerUser_) {
        // At its own limit a user makes room from its own connections only.
        decision.evict = oldestIdleOf(uid, &decision.victim);
        decision.admit = decision.evict;
        return decision;
    }
    if (connections_.size() >= maxConnections_) {
        decision.evict = heaviestUsersIdle(&decision.victim);
        decision.admit = decision.evict;
        return decision;
    }
    decision.admit = true;
    return decision;
}

bool Admission::victimForRoom(ConnectionId* victim) const { return heaviestUsersIdle(victim); }

void Admission::add(ConnectionId id, uid_t uid) {
    if (!connections_.emplace(id, Entry{uid}).second) return;
    ++users_[uid].count;
}

void Admission::remove(ConnectionId id) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    setIdle(id, false, {});
    auto user = users_.find(found->second.uid);
    if (--user->second.count == 0) users_.erase(user);
    connections_.erase(found);
}

void Admission::setIdle(ConnectionId id, bool idle, TimePoint now) {
    auto found = connections_.find(id);
    if (found == connections_.end() || found->second.idle == idle) return;
    Entry& entry = found->second;
    User& user = users_[entry.uid];
    if (entry.idle) user.idle.erase({entry.idleSince, id});
    entry.idle = idle;
    entry.idleSince = now;
    if (idle) user.idle.emplace(now, id);
}

}  // namespace kelvo
