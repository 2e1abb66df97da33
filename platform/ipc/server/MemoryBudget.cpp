// The memory budget of a server's peers.
#include "platform/ipc/server/MemoryBudget.h"

namespace kelvo {

size_t MemoryBudget::usedBy(uid_t uid) const {
    auto found = users_.find(uid);
    return found == users_.end() ? 0 : found->second;
}

bool MemoryBudget::fits(uid_t uid, size_t more) const {
    if (more == 0) return true;
    size_t mine = usedBy(uid);
    if (mine + more > userShare_) return false;
    // Beyond the pool less its reserve only a user who draws nothing yet may go on: with 32 MiB
    // shared, 29 MiB used and 1 MiB asked, a user already drawing is refused and a new one
    // admitted.
    if (used_ + more <= shared_ - reserve_) return true;
    return mine == 0 && used_ + more <= shared_;
}

void MemoryBudget::redraw(uid_t uid, size_t* drawn, size_t now) {
    if (*drawn == now) return;
    size_t& mine = users_[uid];
    mine = mine - *drawn + now;
    used_ = used_ - *drawn + now;
    *drawn = now;
    // Erasing a user whose draw falls to zero keeps users_ to users that draw something.
    if (mine == 0) users_.erase(uid);
}

}  // namespace kelvo
