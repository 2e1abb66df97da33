// kelvo-servicemanager: the daemon that holds the registry of named services.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "platform/ipc/Socket.h"
#include "servicemanager/ManagerServer.h"

int main() {
    // SIGTERM and SIGINT arrive through a descriptor, so the loop ends between events.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    kelvo::UniqueFd stopFd(signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!stopFd.valid()) {
        std::fprintf(stderr, "kelvo-servicemanager: cannot watch for signals\n");
        return 1;
    }

    // Room for every connection the server accepts, beside its own few descriptors.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    kelvo::ManagerServer server;
    kelvo::StatusCode status = server.listen(kelvo::kServiceManagerSocket);
    if (status == kelvo::ALREADY_EXISTS) {
        std::fprintf(stderr,
                     "kelvo-servicemanager: address @%s is already in use: is another service "
                     "manager running?\n",
                     kelvo::kServiceManagerSocket);
        return 1;
    }
    if (status != kelvo::OK) {
        std::fprintf(stderr, "kelvo-servicemanager: cannot listen on @%s\n",
                     kelvo::kServiceManagerSocket);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    server.run(stopFd.get());
    return 0;
}
