// The name table of the service manager.
#include "servicemanager/Registry.h"

#include <algorithm>
#include <iterator>

#include "platform/ipc/ManagerProtocol.h"

namespace kelvo {

bool Registry::isPrivileged(uid_t user) const {
    return std::find(privileged_.begin(), privileged_.end(), user) != privileged_.end();
}

StatusCode Registry::add(const String16& name, const ObjectAddress& object, ConnectionId owner,
                         uid_t user) {
    // The name is checked before anything else, so a bad name gets BAD_VALUE even when it is
    // already taken or a limit is reached.
    if (!isValidServiceName(name)) return BAD_VALUE;
    auto found = entries_.find(name);
    // Re-registration by the same owner only swaps the object and passes none of the limit checks
    // below, so an owner at its limits can still re-point its names.
    if (found != entries_.end()) {
        if (found->second.owner != owner) return ALREADY_EXISTS;
        found->second.object = object;
        ++version_;
        return OK;
    }
    if (countOf(owner) >= kMaxNamesPerConnection) return TOO_MANY_NAMES;
    const bool privileged = isPrivileged(user);
    if (!privileged && countOfUser(user) >= kMaxNamesPerUser) return USER_SHARE_FULL;
    // The total check holds for everyone, while the unprivileged stop kReservedNames short.
    // unprivileged_ counts only their names, so privileged entries never use up the unprivileged
    // share.
    if (entries_.size() >= kMaxServices ||
        (!privileged && unprivileged_ >= kMaxServices - kReservedNames)) {
        return TABLE_FULL;
    }
    entries_.emplace(name, Entry{object, owner, user});
    ++owned_[owner];
    // Privileged names stay out of ofUser_, and dropOwner relies on this: an entry whose user is
    // in ofUser_ is unprivileged.
    if (!privileged) {
        ++ofUser_[user];
        ++unprivileged_;
    }
    ++version_;
    return OK;
}

const ObjectAddress* Registry::find(const String16& name) const {
    auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : &found->second.object;
}

// The names come in the map's key order.
Vector<String16> Registry::names() const {
    Vector<String16> names;
    for (const auto& entry : entries_) names.add(entry.first);
    return names;
}

size_t Registry::countOf(ConnectionId owner) const {
    auto found = owned_.find(owner);
    return found == owned_.end() ? 0 : found->second;
}

size_t Registry::countOfUser(uid_t user) const {
    auto found = ofUser_.find(user);
    return found == ofUser_.end() ? 0 : found->second;
}

size_t Registry::dropOwner(ConnectionId owner, std::vector<String16>* dropped) {
    auto owned = owned_.find(owner);
    // An owner with no names returns 0 and leaves version_ unchanged.
    if (owned == owned_.end()) return 0;
    size_t count = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.owner == owner) {
            if (dropped != nullptr) dropped->push_back(it->first);
            if (auto user = ofUser_.find(it->second.user); user != ofUser_.end()) {
                if (--user->second == 0) ofUser_.erase(user);
                --unprivileged_;
            }
            // erase returns the next iterator, which keeps the loop valid while it removes
            // entries.
            it = entries_.erase(it);
            ++count;
        } else {
            it = std::next(it);
        }
    }
    owned_.erase(owned);
    ++version_;
    return count;
}

}  // namespace kelvo
