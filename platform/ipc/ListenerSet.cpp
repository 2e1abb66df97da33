// A set of listeners that leave when they die.
#include "platform/ipc/ListenerSet.h"

#include <algorithm>
#include <mutex>

namespace kelvo {

// State lives behind a shared_ptr so that death watchers can hold it weakly. A watcher that fires
// after the set is destroyed finds nothing to lock and does nothing.
struct ListenerSet::State {
    struct Member {
        ObjectAddress address;
        sp<IBinder> listener;
        // Zero until add() stores the id that watchDeath returned. The destructor and remove()
        // hand it back to unwatchDeath.
        uint64_t watch;
        uint64_t key;  // this membership, for its watcher
    };
    // The watcher's part: the membership leaves; the listener goes once the lock is not held.
    void take(uint64_t key) {
        // Declared before the guard, so it is destroyed after the guard unlocks. The listener's
        // reference is therefore released outside the lock.
        sp<IBinder> gone;
        std::lock_guard guard(lock);
        auto found = std::find_if(members.begin(), members.end(),
                                  [key](const Member& member) { return member.key == key; });
        if (found == members.end()) return;
        gone = std::move(found->listener);
        members.erase(found);
    }

    mutable std::mutex lock;
    std::vector<Member> members;
    // Keys start at 1 and only grow, so they are never reused. A watcher left from an earlier
    // membership of the same listener can never take out a later one.
    uint64_t nextKey = 1;
};

ListenerSet::ListenerSet() : state_(std::make_shared<State>()) {}

ListenerSet::~ListenerSet() {
    // The members are moved out under the lock, and their watches are dropped after it is
    // released, so unwatchDeath never runs with the set locked.
    std::vector<State::Member> members;
    {
        std::lock_guard lock(state_->lock);
        members.swap(state_->members);
    }
    for (State::Member& member : members) member.listener->unwatchDeath(member.watch);
}

StatusCode ListenerSet::add(const sp<IBinder>& listener) {
    ObjectAddress address;
    if (listener == nullptr || listener->localBinder() != nullptr ||
        listener->peerAddress(&address) != OK) {
        return BAD_VALUE;
    }
    uint64_t key = 0;
    {
        std::lock_guard lock(state_->lock);
        for (const State::Member& member : state_->members) {
            // Membership is by address, so a second proxy for the same object returns OK without a
            // second entry or a second watcher.
            if (member.address == address) return OK;
        }
        key = state_->nextKey++;
        // The member goes in with watch 0 before the watcher exists, so a death reported during
        // watchDeath already has an entry to take.
        state_->members.push_back({address, listener, 0, key});
    }
    // The watcher holds the set weakly: a set destroyed first is simply not there to leave.
    // It takes out only the membership it was made for.
    std::weak_ptr<State> weak = state_;
    // Called without the lock: if the callback runs at once, it takes the lock itself in take().
    Result<uint64_t> watch = listener->watchDeath([weak, key] {
        std::shared_ptr<State> state = weak.lock();
        if (state != nullptr) state->take(key);
    });
    sp<IBinder> gone;
    std::lock_guard lock(state_->lock);
    auto found = std::find_if(state_->members.begin(), state_->members.end(),
                              [key](const State::Member& member) { return member.key == key; });
    if (found == state_->members.end()) return DEAD_OBJECT;  // it was dead, and left at once
    if (!watch.ok()) {
        // gone was declared before the lock, so the listener is released after the lock is.
        gone = std::move(found->listener);
        state_->members.erase(found);
        return watch.status;
    }
    found->watch = watch.value;
    return OK;
}

bool ListenerSet::remove(const sp<IBinder>& listener) {
    ObjectAddress address;
    if (listener == nullptr || listener->peerAddress(&address) != OK) return false;
    // Kept outside the locked block so that unwatchDeath runs, and the listener is released, with
    // the set unlocked.
    State::Member removed;
    {
        std::lock_guard lock(state_->lock);
        auto found =
            std::find_if(state_->members.begin(), state_->members.end(),
                         [&](const State::Member& member) { return member.address == address; });
        if (found == state_->members.end()) return false;
        removed = std::move(*found);
        state_->members.erase(found);
    }
    removed.listener->unwatchDeath(removed.watch);
    return true;
}

std::vector<sp<IBinder>> ListenerSet::snapshot() const {
    std::lock_guard lock(state_->lock);
    std::vector<sp<IBinder>> listeners;
    listeners.reserve(state_->members.size());
    // Each entry is a copied sp, so the listeners stay alive for the caller after the lock is
    // gone, even if they leave the set meanwhile.
    for (const State::Member& member : state_->members) listeners.push_back(member.listener);
    return listeners;
}

size_t ListenerSet::size() const {
    std::lock_guard lock(state_->lock);
    return state_->members.size();
}

}  // namespace kelvo
