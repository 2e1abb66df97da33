// What the descriptors that peers send may take of a server's process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/ipc/Parcel.h"

namespace kelvo {

// Bounds on what requests that are read or in service hold: open files, and sealed regions
// with their bytes, per user and in all. Zero files and regions: the server takes no
// descriptors, and a frame that brings any is malformed to it.
struct DescriptorLimits {
    size_t files = 0;
    size_t filesPerUser = 0;
    size_t regions = 0;
    size_t regionsPerUser = 0;
    uint64_t regionBytes = 0;
    uint64_t regionBytesPerUser = 0;

    bool any() const { return files > 0 || regions > 0; }
};

// A request's descriptors are charged to its sender's user as they come; the charge goes back
// when the parcel that holds them goes (or when its holder lets go of every copy of the
// charge), whichever thread that is on. Threads: any.
class DescriptorBudget {
  public:
    explicit DescriptorBudget(const DescriptorLimits& limits);
    // The charge for what parcel carries, or null when it does not fit user's share or what
    // is left in all; nothing is taken then.
    std::shared_ptr<void> charge(uid_t user, const Parcel& parcel);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kelvo
