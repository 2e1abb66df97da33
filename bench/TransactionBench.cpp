// Round trips through the real runtime: this process is the client, kelvo-services hosts an
// echo service in another process, and kelvo-servicemanager holds the names; all three run in
// a private network namespace. Every figure is wall time per round trip.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "bench/Daemons.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"

namespace kelvo {
namespace {

const char kEchoName[] = "bench.echo";
const char kEchoDescriptor[] = "kelvo.bench.IEcho";
constexpr uint32_t kEchoCode = 3;

sp<ServiceManager> gManager;
sp<IBinder> gEcho;

bool sameBytes(const Parcel& a, const Parcel& b) {
    return a.dataSize() == b.dataSize() &&
           (a.dataSize() == 0 || std::memcmp(a.data(), b.data(), a.dataSize()) == 0);
}

// Sends data to the echo service once per iteration and checks the first reply.
void echoLoop(benchmark::State& state, const Parcel& data) {
    Parcel reply;
    if (gEcho->sendTransaction(kEchoCode, data, reply, 0) != OK || !sameBytes(data, reply)) {
        state.SkipWithError("the echo service did not echo");
        return;
    }
    for (auto _ : state) {
        StatusCode status = gEcho->sendTransaction(kEchoCode, data, reply, 0);
        if (status != OK) {
            state.SkipWithError(statusToString(status));
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(2 * data.dataSize()));
}

// Code 3 with an int32 and a short string, the shape of a typical small call.
void BM_EchoSmall(benchmark::State& state) {
    Parcel data;
    data.writeInt32(42);
    data.writeString16(String16("hello"));
    echoLoop(state, data);
}
BENCHMARK(BM_EchoSmall)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 64 KiB of int32 values each way.
void BM_Echo64KiB(benchmark::State& state) {
    Parcel data;
    for (int32_t i = 0; i < 64 * 1024 / 4; ++i) data.writeInt32(i);
    echoLoop(state, data);
}
BENCHMARK(BM_Echo64KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DescriptorQuery(benchmark::State& state) {
    Parcel data;
    Parcel reply;
    for (auto _ : state) {
        StatusCode status = gEcho->sendTransaction(DESCRIPTOR_QUERY_CODE, data, reply, 0);
        if (status != OK) {
            state.SkipWithError(statusToString(status));
            break;
        }
    }
    if (reply.readString16() != String16(kEchoDescriptor)) {
        state.SkipWithError("wrong descriptor");
    }
}
BENCHMARK(BM_DescriptorQuery)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One round trip to the service manager; the returned proxy is not connected yet.
void BM_FindService(benchmark::State& state) {
    String16 name(kEchoName);
    for (auto _ : state) {
        sp<IBinder> service = gManager->findService(name);
        if (service == nullptr) {
            state.SkipWithError("findService returned null");
            break;
        }
    }
}
BENCHMARK(BM_FindService)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FindServiceAbsent(benchmark::State& state) {
    String16 name("bench.nobody");
    for (auto _ : state) {
        sp<IBinder> service = gManager->findService(name);
        benchmark::DoNotOptimize(service.get());
    }
}
BENCHMARK(BM_FindServiceAbsent)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What listing pays per service: find it, connect to its host (which starts a serving thread),
// ask its descriptor, and close the connection.
void BM_FindConnectDescribe(benchmark::State& state) {
    String16 name(kEchoName);
    Parcel data;
    for (auto _ : state) {
        sp<IBinder> service = gManager->findService(name);
        Parcel reply;
        StatusCode status = service == nullptr
                                ? DEAD_OBJECT
                                : service->sendTransaction(DESCRIPTOR_QUERY_CODE, data, reply, 0);
        if (status != OK) {
            state.SkipWithError(statusToString(status));
            break;
        }
    }
}
BENCHMARK(BM_FindConnectDescribe)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ListServiceNames(benchmark::State& state) {
    for (auto _ : state) {
        Vector<String16> names = gManager->listServiceNames();
        benchmark::DoNotOptimize(names.size());
    }
}
BENCHMARK(BM_ListServiceNames)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!kelvo::bench::enterPrivateNetwork()) return 1;

    auto manager = kelvo::bench::Daemon::start(KELVO_SERVICEMANAGER_PATH, {}, 10s);
    if (manager == nullptr) return 1;
    auto services = kelvo::bench::Daemon::start(
        KELVO_SERVICES_PATH, {std::string(kelvo::kEchoName) + "=" + kelvo::kEchoDescriptor}, 10s);
    if (services == nullptr) return 1;

    kelvo::gManager = kelvo::defaultServiceManager();
    if (kelvo::gManager != nullptr) {
        kelvo::gEcho = kelvo::gManager->findService(kelvo::String16(kelvo::kEchoName));
    }
    if (kelvo::gEcho == nullptr) {
        std::fprintf(stderr, "cannot reach %s through the service manager\n", kelvo::kEchoName);
        return 1;
    }
    // The descriptor first, as kelvo asks it: the host's answer tells the proxy whether the
    // host reads type tables, so that the round trips below carry theirs as kelvo's do.
    kelvo::Parcel none;
    kelvo::Parcel descriptor;
    kelvo::gEcho->sendTransaction(kelvo::DESCRIPTOR_QUERY_CODE, none, descriptor, 0);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    kelvo::gEcho.clear();
    kelvo::gManager.clear();
    int servicesExit = services->stop();
    int managerExit = manager->stop();
    if (servicesExit != 0 || managerExit != 0) {
        std::fprintf(stderr, "daemons exited with %d and %d\n", servicesExit, managerExit);
        return 1;
    }
    return 0;
}
