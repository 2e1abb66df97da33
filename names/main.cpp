// kelvo-names: prints the names registered with the service manager, one a line, and asks no
// service anything, so that a service that hangs cannot hold it up. Shell completion runs it
// on every TAB.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cmdline/CommandLine.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/text/Unicode.h"

namespace {

const kelvo::Program kProgram{
    "kelvo-names",
    "usage: kelvo-names [--help | --version]\n"
    "Prints the names registered with the service manager, one a line, without asking any\n"
    "service anything. Gives up after half a second.\n"};

// A service manager answers a listing at once; one that does not is not waited for, so a shell
// completing a name never hangs on it.
constexpr suseconds_t kDeadlineMicroseconds = 500000;

void giveUp(int) {
    static const char kMessage[] = "kelvo-names: the service manager did not answer in time\n";
    ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)written;
    ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (int status = kelvo::scanCommandLine(kProgram, {}, argc, argv).exitStatus; status >= 0) {
        return status;
    }
    ::signal(SIGALRM, giveUp);
    itimerval deadline{};
    deadline.it_value.tv_usec = kDeadlineMicroseconds;
    ::setitimer(ITIMER_REAL, &deadline, nullptr);

    kelvo::sp<kelvo::ServiceManager> manager = kelvo::defaultServiceManager();
    if (manager == nullptr) {
        std::fprintf(stderr, "kelvo-names: no service manager\n");
        return 1;
    }
    kelvo::Vector<kelvo::String16> names;
    if (kelvo::StatusCode status = manager->listRegisteredNames(&names); status != kelvo::OK) {
        std::fprintf(stderr, "kelvo-names: the service manager did not answer: %s\n",
                     kelvo::statusToString(status));
        return 1;
    }
    deadline = {};
    ::setitimer(ITIMER_REAL, &deadline, nullptr);
    // A name with a control character in it could break the one-a-line form; the service
    // manager registers none, and none is printed whatever it sends. Other characters that act
    // on the display (separators, bidirectional and invisible format characters) are valid in
    // a name but shown as \uXXXX, so that a line shows the name it holds.
    for (const kelvo::String16& name : names) {
        if (!kelvo::isValidServiceName(name)) continue;
        std::string text = kelvo::utf8ForDisplay(name.data(), name.size());
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
