// How much a host takes on, from what its process may hold.
#pragma once

#include <cstddef>

#include "platform/ipc/host/WorkShares.h"
#include "platform/ipc/server/FrameServer.h"

namespace kelvo {

struct HostLimits {
    ServerLimits server;
    size_t workers = 1;
    WorkShares::Limits work;
};

// What a process may hold; 0 where it is not limited.
struct ProcessLimits {
    size_t descriptors = 0;
    size_t threads = 0;       // for this user, when it is held to it
    size_t addressSpace = 0;  // bytes
    size_t threadStack = 0;   // bytes a thread's stack takes by default
};
ProcessLimits currentProcessLimits();

// Places for at most kMaxConnections connections, fewer when the process may hold fewer
// descriptors (some are kept for the loop, the workers and registration), a quarter of them
// for one user; workers for three quarters of the places, fewer when the process may run
// fewer threads or has room for fewer stacks.
HostLimits hostLimitsFor(const ProcessLimits& process);

}  // namespace kelvo
