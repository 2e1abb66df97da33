// kelvo-session: runs a command beside a service manager of its own, in private namespaces,
// and stops both and all they started when the command ends.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline/CommandLine.h"
#include "session/Session.h"

namespace {

// Its usage text is also printed after the error when no COMMAND is given.
const kelvo::Program kProgram{
    "kelvo-session",
    "usage: kelvo-session [--manager PATH] [--] COMMAND [ARGUMENT...]\n"
    "       kelvo-session --help | --version\n"
    "Runs COMMAND beside a service manager of its own, both in a private network namespace\n"
    "(in a user namespace as well when not run as root). When COMMAND ends, the service\n"
    "manager and whatever COMMAND left running are stopped, and kelvo-session exits with\n"
    "COMMAND's status. The service manager is PATH, by default the kelvo-servicemanager\n"
    "beside kelvo-session.\n"};

// The kelvo-servicemanager installed beside this program.
std::string managerBesideThisProgram() {
    // readlink does not add a terminating null, so one byte is kept free and only the returned
    // length is used. If it fails (-1) or returns nothing, the bare name is used instead, and
    // execvp then searches PATH for it.
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "kelvo-servicemanager";
    std::string self(path, static_cast<size_t>(length));
    // For example, /usr/bin/kelvo-session gives /usr/bin/kelvo-servicemanager. If the path has no
    // '/', rfind returns npos, npos + 1 is 0, and the result is the bare name.
    return self.substr(0, self.rfind('/') + 1) + "kelvo-servicemanager";
}

}  // namespace

int main(int argc, char** argv) {
    std::string manager = managerBesideThisProgram();
    const std::vector<kelvo::Option> options{{"--manager", "PATH", [&manager](const char* path) {
                                                  manager = path;
                                                  return std::string();
                                              }}};
    // No handler is given for bare words. scan.command is the index in argv where COMMAND begins.
    kelvo::ScanResult scan =
        kelvo::scanCommandLine(kProgram, options, argc, argv, nullptr, /*stopAtCommand=*/true);
    // A status of 0 or more means the scanner has already finished the run. Any failure becomes
    // 125, so it cannot be mistaken for an exit status of COMMAND.
    if (scan.exitStatus >= 0) return scan.exitStatus == 0 ? 0 : kelvo::kSessionFailed;
    if (scan.command >= argc) {
        std::fprintf(stderr, "kelvo-session: no COMMAND given\n%s", kProgram.usage);
        return kelvo::kSessionFailed;
    }
    // Only a path with a '/' is checked here, before any namespace exists. A bare name is left to
    // the PATH search when the manager starts.
    if (manager.find('/') != std::string::npos && ::access(manager.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "kelvo-session: cannot run the service manager %s: %s\n",
                     manager.c_str(), std::strerror(errno));
        return kelvo::kSessionFailed;
    }
    // The process still has one thread here, which enterNamespaces requires.
    if (!kelvo::enterPrivateNamespaces()) return kelvo::kSessionFailed;
    // The list stays null-terminated because argv[argc] is null.
    char** command = argv + scan.command;
    // runSession refuses to run unless it is pid 1, so it runs only in the forked child.
    return kelvo::runAsFirstProcess([&] { return kelvo::runSession(manager, command); });
}
