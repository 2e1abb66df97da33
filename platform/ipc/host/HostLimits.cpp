// A host's limits from its process's own.
#include "platform/ipc/host/HostLimits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace kelvo {
namespace {

constexpr size_t kMostConnections = 256;
constexpr size_t kMostDescriptors = 4096;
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
    // Descriptors that peers send take what the places and the reserve leave, less what one
    // read may bring before it is looked at; a quarter of that per user. Regions cost address
    // space, not descriptors alone: 256 of them and 8 GiB in all, a quarter of each per user.
    size_t left = kMostDescriptors;
    if (process.descriptors != 0) {
        size_t reserve = std::clamp<size_t>(process.descriptors / 4, 16, 64);
        size_t taken = places + reserve + kMaxDescriptorsPerRead;
        left = std::min(left, process.descriptors > taken ? process.descriptors - taken : 0);
    }
    DescriptorLimits& descriptors = limits.server.descriptors;
    descriptors.files = left;
    descriptors.filesPerUser = left / 4;
    descriptors.regions = std::min<size_t>(256, left);
    descriptors.regionsPerUser = descriptors.regions / 4;
    descriptors.regionBytes = uint64_t{8} << 30;
    descriptors.regionBytesPerUser = uint64_t{2} << 30;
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
