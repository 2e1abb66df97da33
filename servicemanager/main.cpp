// kelvo-servicemanager: the daemon that holds the registry of named services.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cmdline/CommandLine.h"
#include "platform/ipc/Socket.h"
#include "platform/ipc/server/Supervisor.h"
#include "servicemanager/ManagerServer.h"
#include "servicemanager/RegistrationPolicy.h"

namespace {

const kelvo::Program kProgram{
    "kelvo-servicemanager",
    "usage: kelvo-servicemanager [--policy FILE]...\n"
    "       kelvo-servicemanager --help | --version\n"
    "Keeps the table of named services, on the abstract socket @kelvo.servicemanager.\n"
    "Who may register which names: the --policy files, or else /etc/kelvo/policy.conf and\n"
    "/etc/kelvo/policy.d/*.conf; root and the daemon's own user may always.\n"
    "Prints \"ready\" once it listens; SIGHUP reloads the policy, SIGTERM or SIGINT stops it.\n"};

// Where the policy is read from when no --policy is given.
const char kPolicyDirectory[] = "/etc/kelvo";

// Reads the policy from the files named, or from the default ones as they are now.
bool loadPolicy(const std::vector<std::string>& named, kelvo::RegistrationPolicy* policy,
                size_t* fileCount, std::string* error) {
    std::vector<std::string> files = named;
    if (named.empty() && !kelvo::defaultPolicyFiles(kPolicyDirectory, &files, error)) {
        return false;
    }
    for (const std::string& file : files) {
        if (!policy->addFile(file, error)) return false;
    }
    *fileCount = files.size();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> policyFiles;
    const std::vector<kelvo::Option> options{{"--policy", "FILE", [&policyFiles](const char* file) {
                                                  policyFiles.push_back(file);
                                                  return std::string();
                                              }}};
    if (int status = kelvo::scanCommandLine(kProgram, options, argc, argv).exitStatus;
        status >= 0) {
        return status;
    }

    // A peer that leaves, or a closed standard output, must never end the daemon.
    signal(SIGPIPE, SIG_IGN);
    const uid_t ownUid = ::geteuid();
    kelvo::RegistrationPolicy policy(ownUid);
    size_t fileCount = 0;
    std::string error;
    if (!loadPolicy(policyFiles, &policy, &fileCount, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    // SIGTERM, SIGINT and SIGHUP arrive through a descriptor, so the loop stops between events;
    // blocked only once the policy is read, so nothing at start keeps them from ending it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    kelvo::UniqueFd signalFd(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd.valid()) {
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
    server.setPolicy(std::move(policy));
    // A supervisor that holds the address across restarts passes it; otherwise it is bound here.
    int inherited = kelvo::inheritedListener(kelvo::kServiceManagerSocket, &error);
    if (inherited == -2) {
        std::fprintf(stderr, "kelvo-servicemanager: %s\n", error.c_str());
        return 1;
    }
    kelvo::StatusCode status =
        inherited >= 0 ? server.listenOn(inherited) : server.listen(kelvo::kServiceManagerSocket);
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
    if (!kelvo::notifyReady()) {
        std::fprintf(stderr, "kelvo-servicemanager: cannot tell the system it is ready: %s\n",
                     std::strerror(errno));
    }

    for (;;) {
        if (server.run(signalFd.get()) != kelvo::OK) {
            std::fprintf(stderr, "kelvo-servicemanager: cannot watch its sockets and signals\n");
            return 1;
        }
        signalfd_siginfo received{};
        if (::read(signalFd.get(), &received, sizeof received) != sizeof received) continue;
        if (received.ssi_signo != SIGHUP) break;
        // A policy in error changes nothing: the one in force stays, whole.
        kelvo::RegistrationPolicy reloaded(ownUid);
        if (!loadPolicy(policyFiles, &reloaded, &fileCount, &error)) {
            std::fprintf(stderr,
                         "%s\nkelvo-servicemanager: policy not reloaded: the one in force "
                         "stays\n",
                         error.c_str());
            continue;
        }
        size_t rules = reloaded.ruleCount();
        server.setPolicy(std::move(reloaded));
        std::printf("policy reloaded: %zu rule%s from %zu file%s; names already registered stay\n",
                    rules, rules == 1 ? "" : "s", fileCount, fileCount == 1 ? "" : "s");
        std::fflush(stdout);
    }
    return 0;
}
