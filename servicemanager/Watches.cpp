// The watches of names kept by the service manager.
#include "servicemanager/Watches.h"

#include <algorithm>

#include "platform/ipc/ManagerProtocol.h"

namespace kelvo {
namespace {

// The entry of names that points at name, or end().
auto findName(std::vector<const String16*>& names, const String16& name) {
    return std::find_if(names.begin(), names.end(),
                        [&](const String16* each) { return *each == name; });
}

bool erase(std::vector<const String16*>& names, const String16& name) {
    auto found = findName(names, name);
    if (found == names.end()) return false;
    names.erase(found);
    return true;
}

}  // namespace

StatusCode Watches::add(ConnectionId watcher, const String16& name) {
    // operator[] creates the watcher's entry before the limit check, so an entry that already
    // exists keeps its names.
    Watcher& entry = watchers_[watcher];
    if (findName(entry.names, name) != entry.names.end()) return OK;
    if (entry.names.size() >= kMaxWatchesPerConnection) return TOO_MANY_NAMES;
    // try_emplace keeps the key if it is already there, and a std::map key never moves, so the
    // pointer stored in names stays valid until the key is erased.
    auto watched = byName_.try_emplace(name).first;
    watched->second.insert(watcher);
    entry.names.push_back(&watched->first);
    return OK;
}

void Watches::remove(ConnectionId watcher, const String16& name) {
    auto found = watchers_.find(watcher);
    if (found == watchers_.end()) return;
    // untold is cleared first, while the byName_ key its pointers refer to still exists; the erase
    // compares by dereferencing those pointers.
    erase(found->second.untold, name);
    if (!erase(found->second.names, name)) return;
    if (found->second.names.empty()) watchers_.erase(found);
    auto watchers = byName_.find(name);
    // A name found in names always has a byName_ entry, so find is not checked against end().
    watchers->second.erase(watcher);
    if (watchers->second.empty()) byName_.erase(watchers);
}

void Watches::changed(const String16& name) {
    auto watchers = byName_.find(name);
    if (watchers == byName_.end()) return;
    for (ConnectionId watcher : watchers->second) {
        // at() relies on every watcher in a byName_ set having an entry in watchers_.
        std::vector<const String16*>& untold = watchers_.at(watcher).untold;
        // A name already untold is not added again, so each name has at most one untold change.
        // woken_ still gets the watcher once per call, so it can appear more than once.
        if (findName(untold, name) == untold.end()) untold.push_back(&watchers->first);
        woken_.push_back(watcher);
    }
}

bool Watches::take(ConnectionId watcher, String16* name) {
    auto found = watchers_.find(watcher);
    if (found == watchers_.end() || found->second.untold.empty()) return false;
    *name = *found->second.untold.front();
    // Taking from the front gives the oldest change first.
    found->second.untold.erase(found->second.untold.begin());
    return true;
}

std::vector<ConnectionId> Watches::takeWoken() {
    std::vector<ConnectionId> woken;
    // The swap leaves woken_ empty for the next round.
    woken.swap(woken_);
    return woken;
}

void Watches::drop(ConnectionId watcher) {
    auto found = watchers_.find(watcher);
    if (found == watchers_.end()) return;
    // names is read before the watcher's entry is erased, since its pointers lead to the byName_
    // keys to clean up.
    for (const String16* name : found->second.names) {
        auto watchers = byName_.find(*name);
        watchers->second.erase(watcher);
        if (watchers->second.empty()) byName_.erase(watchers);
    }
    watchers_.erase(found);
}

size_t Watches::countOf(ConnectionId watcher) const {
    auto found = watchers_.find(watcher);
    return found == watchers_.end() ? 0 : found->second.names.size();
}

}  // namespace kelvo
