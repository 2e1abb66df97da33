// kelvo-servicemanager: the daemon that holds the registry of named services.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/ipc/Socket.h"
#include "servicemanager/ManagerServer.h"

namespace {

const char kUsage[] =
    "usage: kelvo-servicemanager [--help]\n"
    "Keeps the table of named services, on the abstract socket @kelvo.servicemanager.\n"
    "Prints \"ready\" once it listens; SIGTERM or SIGINT stops it.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 1;
    }

    // A peer that leaves, or a closed standard output, must never end the daemon.
    signal(SIGPIPE, SIG_IGN);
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

    // Room for every connection the server accepts, beside its own few descriptors; the
    // connection limit follows what the system grants.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    size_t descriptors = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;

    kelvo::ManagerServer server(kelvo::ManagerServer::limitsFor(descriptors));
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
    if (server.run(stopFd.get()) != kelvo::OK) {
        std::fprintf(stderr, "kelvo-servicemanager: cannot watch its sockets and signals\n");
        return 1;
    }
    return 0;
}
