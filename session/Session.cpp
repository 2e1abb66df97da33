// A private session: the namespaces, the service manager, the command, and stopping them all.
#include "session/Session.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "session/Namespaces.h"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The service manager says "ready" within this time or is taken for broken.
constexpr milliseconds kReadyTimeout{5000};
// What the command left behind has this long to end on SIGTERM before it is killed.
constexpr milliseconds kStopGrace{5000};

// Where SIGTERM and SIGHUP go on to: the session's first process, and from there the command.
volatile sig_atomic_t gForwardTo = 0;

void forward(int signal) {
    if (gForwardTo > 0) ::kill(static_cast<pid_t>(gForwardTo), signal);
}

void setHandler(void (*handler)(int), std::initializer_list<int> signals) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int signal : signals) ::sigaction(signal, &action, nullptr);
}

// In a child before exec: the signal state of a fresh process.
void resetSignals() {
    setHandler(SIG_DFL, {SIGTERM, SIGHUP});
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int exitStatusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
}

milliseconds until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : milliseconds(0);
}

// A /proc of the process namespace's own, in a mount namespace of the session's own (the runner
// outside keeps the /proc it can find itself in), so that tools that look processes up by pid
// find the session's. Without it (a container may forbid the mount) they see the outer ones.
void mountOwnProc() {
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
}

// Starts the service manager in a process group of its own, so that a ^C at the terminal
// reaches the command and not the manager, and waits for its "ready" line.
bool startManager(const std::string& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        resetSignals();
        ::setpgid(0, 0);
        int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0 ||
            ::dup2(ready[1], STDOUT_FILENO) < 0) {
            ::_exit(127);
        }
        const char* argv[] = {path.c_str(), nullptr};
        ::execvp(argv[0], const_cast<char**>(argv));
        std::fprintf(stderr, "kelvo-session: %s: %s\n", path.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::close(ready[1]);
    std::string said;
    const auto deadline = Clock::now() + kReadyTimeout;
    while (pid > 0 && said.find('\n') == std::string::npos && said.size() < 64) {
        pollfd entry{ready[0], POLLIN, 0};
        int events = ::poll(&entry, 1, static_cast<int>(until(deadline).count()));
        if (events < 0 && errno == EINTR) continue;
        if (events <= 0) break;
        char buffer[64];
        ssize_t got = ::read(ready[0], buffer, sizeof buffer);
        if (got <= 0) break;
        said.append(buffer, static_cast<size_t>(got));
    }
    ::close(ready[0]);
    return said == "ready\n";
}

pid_t startCommand(char** command) {
    pid_t pid = ::fork();
    if (pid == 0) {
        resetSignals();
        ::execvp(command[0], command);
        int error = errno;
        std::fprintf(stderr, "kelvo-session: %s: %s\n", command[0], std::strerror(error));
        ::_exit(error == ENOENT ? 127 : 126);
    }
    return pid;
}

// Reaps children until command ends, the orphans of the namespace among them; its status.
int waitFor(pid_t command) {
    for (;;) {
        int raw = 0;
        pid_t done = ::waitpid(-1, &raw, 0);
        if (done == command) return exitStatusOf(raw);
        if (done < 0 && errno != EINTR) return kSessionFailed;
    }
}

// SIGTERM to every process of the namespace but this one, SIGKILL to what is left after the
// grace period, and every one of them reaped. SIGCHLD is blocked, so it waits here.
void stopEverything(const sigset_t& childEvents) {
    ::kill(-1, SIGTERM);
    const auto deadline = Clock::now() + kStopGrace;
    for (;;) {
        pid_t done = ::waitpid(-1, nullptr, WNOHANG);
        if (done > 0) continue;
        if (done < 0 && errno == ECHILD) return;
        milliseconds left = until(deadline);
        if (left.count() == 0) break;
        timespec wait{static_cast<time_t>(left.count() / 1000),
                      static_cast<long>(left.count() % 1000) * 1000000L};
        ::sigtimedwait(&childEvents, nullptr, &wait);
    }
    ::kill(-1, SIGKILL);
    for (;;) {
        if (::waitpid(-1, nullptr, 0) < 0 && errno != EINTR) return;
    }
}

}  // namespace

bool enterPrivateNamespaces() {
    int error = enterNamespaces(CLONE_NEWNET);
    if (error == 0) return true;
    std::fprintf(stderr, "kelvo-session: cannot make private namespaces: %s\n",
                 std::strerror(error));
    if (::geteuid() != 0) {
        std::fprintf(stderr,
                     "kelvo-session: an ordinary user needs user namespaces for that; they are "
                     "off here (see /proc/sys/user/max_user_namespaces, and the sysctl "
                     "kernel.unprivileged_userns_clone where there is one); root needs none\n");
    }
    return false;
}

int runSession(const std::string& managerPath, char** command) {
    // Stopping everything signals every process of the namespace: only its first may do that.
    if (::getpid() != 1) return kSessionFailed;
    mountOwnProc();
    sigset_t childEvents;
    sigemptyset(&childEvents);
    sigaddset(&childEvents, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childEvents, nullptr);
    // The first process of a namespace gets only the signals it handles: SIGINT and SIGQUIT
    // from the terminal go to the command alone.
    setHandler(forward, {SIGTERM, SIGHUP});

    int status = kSessionFailed;
    if (!startManager(managerPath)) {
        std::fprintf(stderr, "kelvo-session: the service manager %s did not say ready\n",
                     managerPath.c_str());
    } else if (pid_t pid = startCommand(command); pid < 0) {
        std::fprintf(stderr, "kelvo-session: cannot start %s: %s\n", command[0],
                     std::strerror(errno));
    } else {
        gForwardTo = pid;
        status = waitFor(pid);
        gForwardTo = 0;
    }
    stopEverything(childEvents);
    return status;
}

int runAsFirstProcess(const std::function<int()>& body) {
    // A fork into a new process namespace. Only the child is in it: this runner can still start
    // processes after the namespace has ended with its first one (unshare would leave it unable
    // to, which a sanitizer's leak check at exit needs). One thread, so no fork handlers are owed.
    pid_t child = static_cast<pid_t>(
        ::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (child < 0) {
        std::fprintf(stderr, "kelvo-session: cannot make a process namespace: %s\n",
                     std::strerror(errno));
        return kSessionFailed;
    }
    if (child == 0) {
        // The namespace, and everything in it, ends with this runner even when it is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::_exit(body());
    }
    gForwardTo = child;
    setHandler(forward, {SIGTERM, SIGHUP});
    setHandler(SIG_IGN, {SIGINT, SIGQUIT});
    int raw = 0;
    while (::waitpid(child, &raw, 0) < 0) {
        if (errno != EINTR) return kSessionFailed;
    }
    return exitStatusOf(raw);
}

}  // namespace kelvo
