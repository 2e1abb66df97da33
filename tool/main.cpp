// Program entry of kelvo: reaches the service manager and runs the command line.
#include <cstdio>

#include "platform/ipc/ServiceManager.h"
#include "platform/text/TextOutput.h"
#include "tool/Dispatch.h"

int main(int argc, char** argv) {
    kelvo::sp<kelvo::ServiceManager> serviceManager = kelvo::defaultServiceManager();
    fflush(stdout);
    return kelvo::runKelvo(argc, argv, serviceManager, kelvo::aout, kelvo::aerr);
}
