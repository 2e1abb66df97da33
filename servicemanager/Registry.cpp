// The name table of the service manager.
#include "servicemanager/Registry.h"

#include <iterator>

#include "platform/ipc/ServiceManager.h"

namespace kelvo {

StatusCode Registry::add(const String16& name, const ObjectAddress& object, ConnectionId owner) {
    if (!isValidServiceName(name)) return BAD_VALUE;
    auto found = entries_.find(name);
    if (found != entries_.end()) {
        if (found->second.owner != owner) return ALREADY_EXISTS;
        found->second.object = object;
        return OK;
    }
    if (entries_.size() >= kMaxServices) return NO_MEMORY;
    entries_.emplace(name, Entry{object, owner});
    return OK;
}

const ObjectAddress* Registry::find(const String16& name) const {
    auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : &found->second.object;
}

Vector<String16> Registry::names() const {
    Vector<String16> names;
    for (const auto& entry : entries_) names.add(entry.first);
    return names;
}

size_t Registry::dropOwner(ConnectionId owner) {
    size_t dropped = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.owner == owner) {
            it = entries_.erase(it);
            ++dropped;
        } else {
            it = std::next(it);
        }
    }
    return dropped;
}

}  // namespace kelvo
