// The floor under `kelvo list`: what its look-ups and descriptor queries cost on connections
// that are already open, with no process to start. For every registered name, one look-up at
// the service manager and one descriptor query at its host, strictly one after the other, as
// the listing does them. Prints the median over RUNS walks, in milliseconds, and the median
// round trip of each kind in microseconds.
//
//   kelvo_bench_list_floor [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration elapsed) {
    return std::chrono::duration<double, std::micro>(elapsed).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    kelvo::sp<kelvo::ServiceManager> manager = kelvo::defaultServiceManager();
    kelvo::Vector<kelvo::String16> names;
    if (manager == nullptr || manager->listRegisteredNames(&names) != kelvo::OK) {
        std::fprintf(stderr, "kelvo_bench_list_floor: no service manager\n");
        return 1;
    }
    std::vector<double> walks;
    std::vector<double> lookups;
    std::vector<double> queries;
    // The first walk opens the connections to the hosts; it is not counted.
    for (int run = 0; run <= runs; ++run) {
        Clock::duration lookupTime{};
        Clock::duration queryTime{};
        for (const kelvo::String16& name : names) {
            auto start = Clock::now();
            kelvo::sp<kelvo::IBinder> service;
            if (manager->lookUpService(name, &service) != kelvo::OK || service == nullptr) {
                return 1;
            }
            auto found = Clock::now();
            kelvo::Parcel data;
            kelvo::Parcel reply;
            if (service->sendTransaction(kelvo::DESCRIPTOR_QUERY_CODE, data, reply, 0) !=
                kelvo::OK) {
                return 1;
            }
            auto answered = Clock::now();
            lookupTime += found - start;
            queryTime += answered - found;
        }
        if (run == 0) continue;
        walks.push_back(micros(lookupTime + queryTime) / 1e3);
        lookups.push_back(micros(lookupTime) / static_cast<double>(names.size()));
        queries.push_back(micros(queryTime) / static_cast<double>(names.size()));
    }
    std::printf("%.3f %.2f %.2f\n", median(walks), median(lookups), median(queries));
    return 0;
}
