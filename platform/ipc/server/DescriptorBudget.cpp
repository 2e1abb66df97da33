// Per-user and total counts of the descriptors that requests hold.
#include "platform/ipc/server/DescriptorBudget.h"

#include <map>
#include <mutex>

#include "platform/ipc/ByteOrder.h"
#include "platform/ipc/ParcelFormat.h"

namespace kelvo {

namespace {

// Counts of what one parcel, one user or the whole server holds, so one type serves both the
// request and the running totals.
struct Load {
    size_t files = 0;
    size_t regions = 0;
    uint64_t regionBytes = 0;
};

// Reads each object at the parcel's object offsets: the word at offset 4 is its kind, and for a
// region the double word at offset 12 is added to regionBytes.
Load loadOf(const Parcel& parcel) {
    Load load;
    for (uint32_t offset : parcel.objectOffsets()) {
        const uint8_t* at = parcel.data() + offset;
        uint32_t kind = loadWord(at + 4);
        if (kind == kDescriptorObject) ++load.files;
        if (kind == kRegionObject) {
            ++load.regions;
            load.regionBytes += loadDoubleWord(at + 12);
        }
    }
    return load;
}

}  // namespace

struct DescriptorBudget::State {
    explicit State(const DescriptorLimits& given) : limits(given) {}

    // All three counts must stay within their bound; for example, with filesPerUser 4, a user
    // holding 3 files and a parcel bringing 2 gives 5, so it does not fit.
    bool fits(const Load& held, const Load& more, size_t files, size_t regions,
              uint64_t bytes) const {
        return held.files + more.files <= files && held.regions + more.regions <= regions &&
               held.regionBytes + more.regionBytes <= bytes;
    }
    // Giving back subtracts exactly the Load that was added, so the counts return to what they
    // were before the charge.
    void add(Load* held, const Load& more, bool give) {
        if (give) {
            held->files -= more.files;
            held->regions -= more.regions;
            held->regionBytes -= more.regionBytes;
        } else {
            held->files += more.files;
            held->regions += more.regions;
            held->regionBytes += more.regionBytes;
        }
    }

    const DescriptorLimits limits;
    mutable std::mutex lock;
    Load total;
    std::map<uid_t, Load> users;
};

DescriptorBudget::DescriptorBudget(const DescriptorLimits& limits)
    : state_(std::make_shared<State>(limits)) {}

std::shared_ptr<void> DescriptorBudget::charge(uid_t user, const Parcel& parcel) {
    const Load more = loadOf(parcel);
    const DescriptorLimits& limits = state_->limits;
    {
        std::lock_guard lock(state_->lock);
        // operator[] makes an empty entry for a new user, which is erased again below if the
        // charge is refused.
        Load& held = state_->users[user];
        // Both the user's share and the total are checked and taken under one lock, so two threads
        // cannot both pass the same last room.
        if (!state_->fits(held, more, limits.filesPerUser, limits.regionsPerUser,
                          limits.regionBytesPerUser) ||
            !state_->fits(state_->total, more, limits.files, limits.regions, limits.regionBytes)) {
            if (held.files == 0 && held.regions == 0) state_->users.erase(user);
            return nullptr;
        }
        state_->add(&held, more, false);
        state_->add(&state_->total, more, false);
    }
    // The charge keeps the state alive, so it may outlive the server that took it.
    std::shared_ptr<State> state = state_;
    // The returned pointer aliases the state and its deleter holds it, so the give-back runs when
    // the last copy of the charge goes, on whatever thread, and removes a user's entry once it
    // holds nothing.
    return std::shared_ptr<void>(state.get(), [state, user, more](void*) {
        std::lock_guard lock(state->lock);
        auto found = state->users.find(user);
        if (found != state->users.end()) {
            state->add(&found->second, more, true);
            if (found->second.files == 0 && found->second.regions == 0) state->users.erase(found);
        }
        state->add(&state->total, more, true);
    });
}

}  // namespace kelvo
