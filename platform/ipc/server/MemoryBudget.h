// What peers may make a server hold in memory, and who may draw on it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <unordered_map>

namespace kelvo {

// Each connection may hold `allowance` bytes of its own: requests being read, requests in
// service and replies not yet taken. Past that it draws on a pool shared by all. No user
// draws more than a quarter of the pool, and its last eighth is kept for users who draw
// nothing yet, so the users who hold the pool can never take the last byte from another user.
// A connection that would draw past what it may is not read until room comes back.
class MemoryBudget {
  public:
    MemoryBudget(size_t allowance, size_t shared)
        : allowance_(allowance), shared_(shared), userShare_(shared / 4), reserve_(shared / 8) {}

    // What a connection that holds `held` bytes draws from the pool.
    size_t drawFor(size_t held) const { return held > allowance_ ? held - allowance_ : 0; }
    // Whether user uid may draw `more` bytes beyond what it draws now.
    bool fits(uid_t uid, size_t more) const;
    // Moves a connection of user uid from drawing `drawn` to drawing `now`, and records it in
    // drawn. A draw that does not fit is recorded too: replies already made are held whatever
    // the budget says, and the user's reads then wait until they are taken.
    void redraw(uid_t uid, size_t* drawn, size_t now);

    size_t used() const { return used_; }
    size_t usedBy(uid_t uid) const;

  private:
    const size_t allowance_;
    const size_t shared_;
    const size_t userShare_;
    const size_t reserve_;
    size_t used_ = 0;
    std::unordered_map<uid_t, size_t> users_;
};

}  // namespace kelvo
