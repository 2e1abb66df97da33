// A host's limits from its process's own.
#include "platform/ipc/host/HostLimits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace kelvo {
namespace {

constexpr size_t kMostConnections = 256;
// The stack a thread gets when the limit on stacks says nothing.
constexpr size_t kDefaultStack = 8 * 1024 * 1024;

size_t softLimit(int resource) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace

ProcessLimits currentProcessLimits() {
    ProcessLimits process;
    process.descriptors = softLimit(RLIMIT_NOFILE);
    // The kernel does not hold root to a limit on processes.
    process.threads = ::geteuid() == 0 ? 0 : softLimit(RLIMIT_NPROC);
    process.addressSpace = softLimit(RLIMIT_AS);
    process.threadStack = softLimit(RLIMIT_STACK);
    return process;
}

HostLimits hostLimitsFor(const ProcessLimits& process) {
    HostLimits limits;
    size_t places = kMostConnections;
    if (process.descriptors != 0) {
        size_t reserve = std::clamp<size_t>(process.descriptors / 4, 16, 64);
        places = std::clamp<size_t>(
            process.descriptors > reserve ? process.descriptors - reserve : 0, 4, places);
    }
    limits.server.maxConnections = places;
    limits.server.maxConnectionsPerUser = std::max<size_t>(1, places / 4);
    // Every connection 64 KiB and 32 MiB shared: 48 MiB at most for what peers send, what is
    // in service (numbered requests included) and replies not yet taken, whatever they do.
    limits.server.allowancePerConnection = 64 * 1024;
    limits.server.sharedBudget = 32 * 1024 * 1024;
    // Peers hold this host's objects through connections of their own.
    limits.server.referenceFrames = true;
    limits.server.numberedFrames = true;

    size_t workers = std::max<size_t>(1, places * 3 / 4);
    if (process.threads != 0) workers = std::min(workers, std::max<size_t>(1, process.threads / 2));
    if (process.addressSpace != 0) {
        size_t stack = process.threadStack != 0 ? process.threadStack : kDefaultStack;
        workers = std::min(workers, std::max<size_t>(1, process.addressSpace / 2 / stack));
    }
    limits.workers = workers;
    limits.work = WorkShares::forWorkers(workers, limits.server.maxConnectionsPerUser);
    return limits;
}

}  // namespace kelvo
