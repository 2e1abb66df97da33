// Shares of a host's workers.
#include "platform/ipc/host/WorkShares.h"

#include <algorithm>

namespace kelvo {
namespace {

// Reads a count without inserting: an absent key counts zero, so a refused request leaves no entry
// behind.
template <typename Map, typename Key>
size_t countIn(const Map& map, const Key& key) {
    auto found = map.find(key);
    return found == map.end() ? 0 : found->second;
}

// Drops the entry when its count reaches zero, so the maps hold only keys with places in service;
// an absent key is left alone.
template <typename Map, typename Key>
void release(Map& map, const Key& key) {
    auto found = map.find(key);
    if (found != map.end() && --found->second == 0) map.erase(found);
}

}  // namespace

// Example: 16 workers and 64 connections per user give total 16, perObject 8, perUser min(4, 32) =
// 4, perUserOnObject 2 and reserve 2; under 8 workers there is no reserve.
WorkShares::Limits WorkShares::forWorkers(size_t workers, size_t connectionsPerUser) {
    Limits limits;
    limits.total = std::max<size_t>(1, workers);
    limits.perObject = std::max<size_t>(1, limits.total / 2);
    limits.perUser = std::max<size_t>(1, std::min(limits.total / 4, connectionsPerUser / 2));
    limits.perUserOnObject = std::max<size_t>(1, limits.perUser / 2);
    limits.reserve = limits.total / 8;
    return limits;
}

bool WorkShares::take(uid_t uid, uint32_t object) {
    std::lock_guard lock(lock_);
    size_t mine = countIn(users_, uid);
    // With total 16 and reserve 2, once 14 places are taken only a user with nothing in service
    // gets one; from forWorkers, reserve is below total, so the subtraction cannot wrap.
    if (countIn(usersOnObjects_, std::pair{uid, object}) >= limits_.perUserOnObject ||
        countIn(objects_, object) >= limits_.perObject || mine >= limits_.perUser ||
        total_ >= limits_.total || (total_ >= limits_.total - limits_.reserve && mine > 0)) {
        return false;
    }
    // The entries are made, which may fail for want of memory, before anything is counted.
    size_t& user = users_[uid];
    size_t& onObject = objects_[object];
    size_t& userOnObject = usersOnObjects_[{uid, object}];
    ++total_;
    ++user;
    ++onObject;
    ++userOnObject;
    return true;
}

// Empty when take refuses; otherwise the Place calls give when it is reset or destroyed.
WorkShares::Place WorkShares::placeFor(uid_t uid, uint32_t object) {
    Place place;
    if (take(uid, object)) {
        place.shares_ = this;
        place.uid_ = uid;
        place.object_ = object;
    }
    return place;
}

// Must match an earlier successful take for the same uid and object, or the counts drift.
void WorkShares::give(uid_t uid, uint32_t object) {
    std::lock_guard lock(lock_);
    --total_;
    release(users_, uid);
    release(objects_, object);
    release(usersOnObjects_, std::pair{uid, object});
}

}  // namespace kelvo
