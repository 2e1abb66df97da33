// counter-client: increments, reads or resets the counter service and prints its value.
#include <kelvo/IBinder.h>
#include <kelvo/Parcel.h>
#include <kelvo/ServiceManager.h>
#include <kelvo/Status.h>
#include <kelvo/String16.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CounterProtocol.h"

namespace {

const char kUsage[] = "usage: counter-client increment [AMOUNT] | read | reset\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    uint32_t code = 0;
    int32_t amount = 1;
    if (std::strcmp(argv[1], "increment") == 0 && argc <= 3) {
        code = counter::kIncrement;
        if (argc == 3) amount = std::atoi(argv[2]);
    } else if (std::strcmp(argv[1], "read") == 0 && argc == 2) {
        code = counter::kRead;
    } else if (std::strcmp(argv[1], "reset") == 0 && argc == 2) {
        code = counter::kReset;
    } else {
        std::fputs(kUsage, stderr);
        return 2;
    }

    kelvo::sp<kelvo::ServiceManager> manager = kelvo::defaultServiceManager();
    if (manager == nullptr) {
        std::fprintf(stderr, "counter-client: no service manager\n");
        return 1;
    }
    kelvo::sp<kelvo::IBinder> service =
        manager->findService(kelvo::String16(counter::kServiceName));
    if (service == nullptr) {
        std::fprintf(stderr, "counter-client: no service named %s\n", counter::kServiceName);
        return 1;
    }

    kelvo::Parcel data;
    kelvo::Parcel reply;
    data.writeInterfaceToken(kelvo::String16(counter::kDescriptor));
    if (code == counter::kIncrement) data.writeInt32(amount);
    int32_t value = 0;
    // A counter answers at once: 5 s is plenty, and a hung one is not waited for longer.
    kelvo::StatusCode status =
        service->sendTransactionWithin(code, data, reply, 0, std::chrono::seconds(5));
    if (status == kelvo::OK) status = reply.readInt32(&value);
    if (status != kelvo::OK) {
        std::fprintf(stderr, "counter-client: %s failed: %s\n", argv[1],
                     kelvo::statusToString(status));
        return 1;
    }
    std::printf("%s: %d\n", argv[1], value);
    return 0;
}
