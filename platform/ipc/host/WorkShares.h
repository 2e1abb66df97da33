// Who may have how many requests in service on a host at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace kelvo {

// Requests in service are bounded in all, for one object, for one user, and for one user on
// one object, and the last few places are kept for users who have nothing in service. So the
// callers of an object that never answers, however many users they are, hold only part of
// the host's workers: another user is served, and so are their own calls to other objects.
// A request that finds no place is refused with HOST_BUSY, not left waiting.
class WorkShares {
  public:
    struct Limits {
        size_t total = 1;
        size_t perObject = 1;
        size_t perUser = 1;
        size_t perUserOnObject = 1;
        size_t reserve = 0;  // places of total kept for users with nothing in service
    };
    // The shares for a host with this many workers, whose users may each hold
    // connectionsPerUser connections: a user keeps connections to spare for other objects.
    static Limits forWorkers(size_t workers, size_t connectionsPerUser);

    explicit WorkShares(const Limits& limits) : limits_(limits) {}

    // A place held: given back when it is reset or destroyed, on every path out of whoever
    // holds it. Empty when none was taken.
    class Place {
      public:
        Place() = default;
        Place(Place&& other) noexcept { *this = std::move(other); }
        Place& operator=(Place&& other) noexcept {
            if (this != &other) {
                reset();
                std::swap(shares_, other.shares_);
                uid_ = other.uid_;
                object_ = other.object_;
            }
            return *this;
        }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { reset(); }

        explicit operator bool() const { return shares_ != nullptr; }
        void reset() {
            if (shares_ != nullptr) std::exchange(shares_, nullptr)->give(uid_, object_);
        }

      private:
        friend class WorkShares;
        WorkShares* shares_ = nullptr;
        uid_t uid_ = 0;
        uint32_t object_ = 0;
    };
    // A place for a request of user uid to object; empty when there is none.
    Place placeFor(uid_t uid, uint32_t object);

    // Takes a place for a request of user uid to object; false when there is none.
    bool take(uid_t uid, uint32_t object);
    // Gives back a place taken with take.
    void give(uid_t uid, uint32_t object);

    const Limits& limits() const { return limits_; }

  private:
    const Limits limits_;
    std::mutex lock_;
    size_t total_ = 0;
    std::map<uid_t, size_t> users_;
    std::map<uint32_t, size_t> objects_;
    std::map<std::pair<uid_t, uint32_t>, size_t> usersOnObjects_;
};

}  // namespace kelvo
