// counter-client: increments, reads or resets the counter service and prints its value.
#include <kelvo/ServiceManager.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "counter.h"

int main(int argc, char** argv) {
    const char* command = argc > 1 ? argv[1] : "";
    kelvo::sp<kelvo::ServiceManager> manager = kelvo::defaultServiceManager();
    if (manager == nullptr) {
        std::fprintf(stderr, "counter-client: no service manager\n");
        return 1;
    }
    kelvo::example::CounterProxy counter = manager->findService(kelvo::String16("counter"));
    if (!counter) {
        std::fprintf(stderr, "counter-client: no service named counter\n");
        return 1;
    }
    // A counter answers at once: 5 s is plenty, and a hung one is not waited for longer.
    counter.setTimeout(std::chrono::seconds(5));
    kelvo::Result<int32_t> value;
    if (std::strcmp(command, "increment") == 0 && argc <= 3) {
        value = counter.increment(argc == 3 ? std::atoi(argv[2]) : 1);
    } else if (std::strcmp(command, "read") == 0 && argc == 2) {
        value = counter.read();
    } else if (std::strcmp(command, "reset") == 0 && argc == 2) {
        value = counter.reset();
    } else {
        std::fputs("usage: counter-client increment [AMOUNT] | read | reset\n", stderr);
        return 2;
    }
    if (!value.ok()) {
        std::fprintf(stderr, "counter-client: %s failed: %s\n", command,
                     kelvo::statusToString(value.status));
        return 1;
    }
    std::printf("%s: %d\n", command, value.value);
    return 0;
}
