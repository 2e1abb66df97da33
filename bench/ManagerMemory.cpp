// The service manager's memory with no names and with many, and the time to list them.
//
// Starts kelvo-servicemanager in a private network namespace, registers the names from a
// ServiceHost in this process (one echo object per name), and reads VmRSS and VmHWM of the
// daemon from /proc. Then times the list transaction in-process and `kelvo list` as a separate
// process, which asks every service for its descriptor.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/Daemons.h"
#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/host/ServiceHost.h"
#include "services/SampleService.h"

namespace {

using kelvo::bench::MemoryFigures;

// Returns the upper median of a sorted copy: for 50 values, index 25. The callers pass at least
// one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Prints one line with the daemon's VmRSS and VmHWM; returns false, after saying why on stderr,
// when /proc cannot be read, and the caller then ends the run.
bool report(const char* label, pid_t pid) {
    MemoryFigures figures;
    if (!kelvo::bench::readMemory(pid, &figures)) {
        std::fprintf(stderr, "cannot read /proc/%d/status\n", static_cast<int>(pid));
        return false;
    }
    std::printf("%-36s VmRSS %6ld KiB   VmHWM %6ld KiB\n", label, figures.rssKiB, figures.hwmKiB);
    return true;
}

// Lets the daemon finish the work it was handed before its memory is read.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    int count = 1000;
    int listRuns = 5;
    if (argc > 1) count = std::atoi(argv[1]);
    if (argc > 2) listRuns = std::atoi(argv[2]);
    // NAMES must lie in 1..kMaxServices, and a negative LIST_RUNS is rejected; zero runs skips the
    // tool timing.
    if (count < 1 || count > static_cast<int>(kelvo::kMaxServices) || listRuns < 0) {
        std::fprintf(stderr, "usage: kelvo_bench_manager_memory [NAMES [LIST_RUNS]]\n");
        return 2;
    }
    // The namespace is entered first, so the service manager started next and this process's hosts
    // all meet inside it.
    if (!kelvo::bench::enterPrivateNetwork()) return 1;

    auto manager = kelvo::bench::Daemon::start(KELVO_SERVICEMANAGER_PATH, {}, 10s);
    if (manager == nullptr) return 1;
    // The 0-name figures are read only after the daemon has said ready and had time to settle.
    settle();
    std::printf("kelvo-servicemanager, pid %d\n", static_cast<int>(manager->pid()));
    if (!report("with 0 names", manager->pid())) return 1;

    // The hosts outlive the listing below: the names go when their connections close. One
    // connection holds at most kMaxNamesPerConnection names, so every 500 get a host.
    std::vector<std::unique_ptr<kelvo::ServiceHost>> hosts;
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        // With the default 1000 names, hosts are made at i = 0 and i = 500, two in all; each later
        // name goes to the newest host.
        if (i % 500 == 0) {
            hosts.push_back(std::make_unique<kelvo::ServiceHost>());
            if (hosts.back()->start() != kelvo::OK) {
                std::fprintf(stderr, "cannot start a service host\n");
                return 1;
            }
        }
        kelvo::ServiceHost* host = hosts.back().get();
        char name[64];
        // %04d gives names such as kelvo.bench.service.0042; from 10000 on the names simply grow a
        // digit and stay unique.
        std::snprintf(name, sizeof name, "kelvo.bench.service.%04d", i);
        kelvo::ServiceSpec spec;
        spec.name = name;
        spec.descriptor = "kelvo.bench.IEcho";
        kelvo::sp<kelvo::SampleService> service = new kelvo::SampleService(spec, false);
        kelvo::StatusCode status = host->registerService(kelvo::String16(name), service);
        if (status != kelvo::OK) {
            std::fprintf(stderr, "cannot register %s: %s\n", name, kelvo::statusToString(status));
            return 1;
        }
    }
    // The registration time spans making the hosts and every registerService call, but not the
    // settle that follows.
    double registerSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    settle();
    char label[64];
    std::snprintf(label, sizeof label, "with %d names", count);
    if (!report(label, manager->pid())) return 1;
    std::printf("registering %d names: %.1f ms, %.1f us each\n", count, registerSeconds * 1e3,
                registerSeconds * 1e6 / count);

    // The list transaction alone, from this process.
    kelvo::sp<kelvo::ServiceManager> client = kelvo::defaultServiceManager();
    if (client == nullptr) {
        std::fprintf(stderr, "cannot reach the service manager\n");
        return 1;
    }
    std::vector<double> listTimes;
    // Each listing must return exactly count names; any other size ends the run, so the times
    // cover only complete lists.
    for (int i = 0; i < 50; ++i) {
        auto start = std::chrono::steady_clock::now();
        kelvo::Vector<kelvo::String16> names = client->listServiceNames();
        listTimes.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (names.size() != static_cast<size_t>(count)) {
            std::fprintf(stderr, "listing returned %zu names\n", names.size());
            return 1;
        }
    }
    std::printf("list transaction (%d names): median %.0f us, min %.0f us over %zu runs\n", count,
                median(listTimes) * 1e6,
                *std::min_element(listTimes.begin(), listTimes.end()) * 1e6, listTimes.size());

#ifdef KELVO_TOOL_PATH
    std::vector<double> toolTimes;
    // With 1000 names, the tool's output must start with "Found 1000 services:\n" and have 1001
    // lines: that header plus one line per name.
    std::string expected = "Found " + std::to_string(count) + " services:\n";
    for (int i = 0; i < listRuns; ++i) {
        kelvo::bench::RunResult run = kelvo::bench::runToCompletion(KELVO_TOOL_PATH, {"list"});
        size_t lines = static_cast<size_t>(std::count(run.output.begin(), run.output.end(), '\n'));
        // A run counts only when the tool exits 0, prints that header and line count, and shows no
        // ": []" anywhere; otherwise up to 400 characters of its output are printed.
        if (run.exitStatus != 0 || run.output.rfind(expected, 0) != 0 ||
            lines != static_cast<size_t>(count) + 1 ||
            run.output.find(": []") != std::string::npos) {
            std::fprintf(stderr, "kelvo list exited %d with %zu lines:\n%.400s\n", run.exitStatus,
                         lines, run.output.c_str());
            return 1;
        }
        toolTimes.push_back(run.seconds);
    }
    if (!toolTimes.empty()) {
        std::printf(
            "kelvo list (%d names): median %.1f ms, min %.1f ms, max %.1f ms over %zu runs\n",
            count, median(toolTimes) * 1e3,
            *std::min_element(toolTimes.begin(), toolTimes.end()) * 1e3,
            *std::max_element(toolTimes.begin(), toolTimes.end()) * 1e3, toolTimes.size());
        std::printf("  each run, ms:");
        for (double seconds : toolTimes) std::printf(" %.1f", seconds * 1e3);
        std::printf("\n");
        // The daemon's memory is read again after it has served the tool's look-ups.
        settle();
        if (!report("after the listings", manager->pid())) return 1;
    }
#else
    std::printf("kelvo list: not measured, the tool is not part of this build\n");
#endif

    // Dropping this process's manager handle and destroying the hosts closes their connections,
    // which takes the names away; settle gives the daemon time for that before the last reading.
    client.clear();
    hosts.clear();
    settle();
    if (!report("after the names were dropped", manager->pid())) return 1;

    // stop sends SIGTERM; any status other than 0 fails the run, including -1 when the daemon had
    // to be killed or died of a signal.
    int exitStatus = manager->stop();
    if (exitStatus != 0) {
        std::fprintf(stderr, "kelvo-servicemanager exited with %d\n", exitStatus);
        return 1;
    }
    return 0;
}
