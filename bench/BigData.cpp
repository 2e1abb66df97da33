// One large payload from a client to a service that reads every byte of it and answers with a
// checksum; the peer beside it is bench/peer/busbigdata.c.
//
//   kelvo_bench_bigdata --serve NAME                 the service, registered as NAME
//   kelvo_bench_bigdata NAME SIZE bytes|region ROUNDS
//   kelvo_bench_bigdata --floor SIZE ROUNDS [pages]  in one process: a copy of the filled
//                                                    buffer into a fresh one (from the allocator,
//                                                    or fresh pages), and the checksum
//
// The client fills its buffer once. A call with a byte array is timed from writing the array to
// the reply; a call with a region from making the region as a copy of the buffer
// (SharedRegion::copyOf) to the reply. Prints: median MICROSECONDS min MICROSECONDS, or "failed"
// and why.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ipc/IBinder.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/SharedRegion.h"
#include "platform/ipc/host/LocalBinder.h"
#include "platform/ipc/host/ServiceHost.h"

namespace {

using namespace kelvo;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBytesCode = 1;
constexpr uint32_t kRegionCode = 2;

// The same pass as the bus's peer makes: a sum of 64-bit words, every byte read.
uint64_t checksum(const uint8_t* bytes, size_t size) {
    uint64_t sum = 0;
    for (size_t at = 0; at + 8 <= size; at += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        sum += word;
    }
    return sum;
}

class Summer : public LocalBinder {
  public:
    Summer() : LocalBinder(String16("kelvo.bench.ISum")) {}
    StatusCode onTransaction(uint32_t code, const Parcel& data, Parcel& reply, uint32_t) override {
        if (code == kBytesCode) {
            std::vector<uint8_t> bytes;
            if (StatusCode status = data.readByteArray(&bytes); status != OK) return status;
            return reply.writeInt64(static_cast<int64_t>(checksum(bytes.data(), bytes.size())));
        }
        if (code == kRegionCode) {
            SharedRegion region;
            if (StatusCode status = data.readRegion(&region); status != OK) return status;
            return reply.writeInt64(static_cast<int64_t>(checksum(region.data(), region.size())));
        }
        return UNKNOWN_CODE;
    }
};

double micros(Clock::duration span) {
    return std::chrono::duration<double, std::micro>(span).count();
}

void report(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    std::printf("median %.0f min %.0f\n", times[times.size() / 2], times.front());
}

int serve(const char* name) {
    ServiceHost host;
    sp<Summer> summer = new Summer;
    if (host.start() != OK || host.registerService(String16(name), summer) != OK) {
        std::printf("failed: no host\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    pause();
    return 0;
}

// The floor: a fresh buffer from the allocator (which may hand back the last round's memory),
// or, with pages, fresh pages mapped for it each round, as a region's are.
int floorOf(size_t size, int rounds, bool pages) {
    std::vector<uint8_t> filled(size, 0x5A);
    std::vector<double> times;
    uint64_t seen = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        uint8_t* fresh = nullptr;
        if (pages) {
            void* at =
                ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            fresh = at == MAP_FAILED ? nullptr : static_cast<uint8_t*>(at);
        } else {
            fresh = new uint8_t[size];
        }
        if (fresh == nullptr) return 1;
        std::memcpy(fresh, filled.data(), size);
        seen += checksum(fresh, size);
        if (pages) {
            ::munmap(fresh, size);
        } else {
            delete[] fresh;
        }
        times.push_back(micros(Clock::now() - start));
    }
    if (seen == 1) std::printf(" ");  // keeps the pass from being optimised away
    report(times);
    return 0;
}

int call(const char* name, size_t size, bool region, int rounds) {
    sp<ServiceManager> manager = defaultServiceManager();
    sp<IBinder> service = manager ? manager->findService(String16(name)) : nullptr;
    if (service == nullptr) {
        std::printf("failed: no service\n");
        return 1;
    }
    std::vector<uint8_t> filled(size);
    for (size_t i = 0; i < size; ++i) filled[i] = static_cast<uint8_t>(i * 31 + 7);
    const uint64_t expected = checksum(filled.data(), size);
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        Parcel data;
        if (region) {
            Result<SharedRegion> made = SharedRegion::copyOf(filled.data(), size);
            if (!made.ok()) {
                std::printf("failed: %s\n", statusToString(made.status));
                return 1;
            }
            data.writeRegion(made.value);
        } else {
            data.writeByteArray(filled.data(), size);
        }
        Parcel reply;
        StatusCode status =
            service->sendTransaction(region ? kRegionCode : kBytesCode, data, reply, 0);
        int64_t sum = 0;
        if (status == OK) status = reply.readInt64(&sum);
        times.push_back(micros(Clock::now() - start));
        if (status != OK || static_cast<uint64_t>(sum) != expected) {
            std::printf("failed: %s\n", status != OK ? statusToString(status) : "wrong checksum");
            return 1;
        }
    }
    report(times);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2]);
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--floor") == 0) {
        return floorOf(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]),
                       argc == 5 && std::strcmp(argv[4], "pages") == 0);
    }
    if (argc == 5) {
        return call(argv[1], std::strtoull(argv[2], nullptr, 10),
                    std::strcmp(argv[3], "region") == 0, std::atoi(argv[4]));
    }
    std::fprintf(stderr,
                 "usage: kelvo_bench_bigdata --serve NAME | NAME SIZE bytes|region ROUNDS | "
                 "--floor SIZE ROUNDS\n");
    return 2;
}
