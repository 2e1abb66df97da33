// Child processes for the system tests.
#include "tests/system/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace kelvo::system_test {

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
    if (status.exited) return out << "exit " << status.code;
    return out << "signal " << status.signal;
}

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

milliseconds until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : milliseconds(0);
}

// In the child, between fork and exec: only async-signal-safe calls.
void becomeChild(pid_t parent, int outWrite, int errWrite, const StartOptions& options) {
    // As the root of a user namespace of its own, the test has no groups to give up: its own
    // user needs no change.
    if (options.uid && *options.uid != ::geteuid()) {
        auto id = *options.uid;
        if (::setgroups(options.groups.size(), options.groups.data()) != 0 ||
            ::setgid(static_cast<gid_t>(id)) != 0 || ::setuid(id) != 0) {
            ::_exit(126);
        }
    }
    for (const auto& [resource, value] : options.limits) {
        rlimit limit{value, value};
        if (::setrlimit(static_cast<__rlimit_resource_t>(resource), &limit) != 0) ::_exit(126);
    }
    // Set after the change of user, which clears it. The child dies with the test process,
    // even when that one is killed, so nothing outlives a test run.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(outWrite, STDOUT_FILENO) < 0 ||
        ::dup2(options.mergeStderr ? outWrite : errWrite, STDERR_FILENO) < 0) {
        ::_exit(127);
    }
    if (options.passFd >= 0 && (::dup2(options.passFd, 3) < 0 || ::fcntl(3, F_SETFD, 0) != 0)) {
        ::_exit(127);
    }
    ::syscall(SYS_close_range, options.passFd >= 0 ? 4U : 3U, ~0U, 0U);
}

}  // namespace

std::unique_ptr<Process> Process::start(const std::string& name,
                                        const std::function<void()>& inChild,
                                        const StartOptions& options) {
    int outPipe[2];
    int errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return nullptr;
    if (!options.mergeStderr && ::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return nullptr;
    }
    // Whatever the test's own streams hold must not be written out a second time by a child
    // that runs without exec.
    std::fflush(nullptr);

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        becomeChild(parent, outPipe[1], errPipe[1], options);
        inChild();
        ::_exit(127);
    }
    ::close(outPipe[1]);
    if (errPipe[1] >= 0) ::close(errPipe[1]);
    if (pid < 0) {
        ::close(outPipe[0]);
        if (errPipe[0] >= 0) ::close(errPipe[0]);
        return nullptr;
    }

    std::unique_ptr<Process> process(new Process());
    process->name_ = name;
    process->pid_ = pid;
    process->outFd_ = outPipe[0];
    process->errFd_ = errPipe[0];
    for (int fd : {process->outFd_, process->errFd_}) {
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // The child cannot be reaped by anyone else, so its pid cannot be reused under us.
    process->pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process->pidFd_ >= 0) ::fcntl(process->pidFd_, F_SETFD, FD_CLOEXEC);
    return process;
}

std::unique_ptr<Process> Process::spawn(const std::vector<std::string>& argv,
                                        const StartOptions& options) {
    if (argv.empty()) return nullptr;
    // Built before the fork, so the child only calls exec.
    std::vector<char*> words;
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    return start(
        argv[0], [&words] { ::execv(words[0], words.data()); }, options);
}

std::unique_ptr<Process> Process::forkRunning(const std::function<int()>& body,
                                              const StartOptions& options) {
    return start(
        "forked child",
        [&body] {
            int code = body();
            std::fflush(nullptr);
            ::_exit(code);
        },
        options);
}

Process::~Process() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    closeFd(outFd_);
    closeFd(errFd_);
    closeFd(pidFd_);
}

bool Process::reap(bool block) {
    if (status_) return true;
    int raw = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) return false;
    status_ = WIFEXITED(raw) ? ExitStatus::exitedWith(WEXITSTATUS(raw))
                             : ExitStatus::killedBy(WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    closeFd(pidFd_);
    return true;
}

void Process::pump(milliseconds timeout, const std::vector<Process*>& others) {
    struct Source {
        Process* owner;
        int* fd;
        std::string* sink;  // null for the pidfd
    };
    std::vector<Source> sources;
    std::vector<pollfd> entries;
    auto watch = [&](Process* owner, int* fd, std::string* sink) {
        if (*fd < 0) return;
        sources.push_back({owner, fd, sink});
        entries.push_back({*fd, POLLIN, 0});
    };
    watch(this, &outFd_, &out_);
    watch(this, &errFd_, &err_);
    watch(this, &pidFd_, nullptr);
    for (Process* other : others) {
        if (other == this) continue;
        watch(other, &other->outFd_, &other->out_);
        watch(other, &other->errFd_, &other->err_);
    }
    if (entries.empty()) return;
    if (pidFd_ < 0 && !status_) {
        // No descriptor to watch the child by: look at it between short waits.
        timeout = std::min(timeout, milliseconds(10));
    }
    int ready = ::poll(entries.data(), entries.size(), static_cast<int>(timeout.count()));
    if (ready <= 0) {
        if (!status_) reap(false);
        return;
    }
    for (size_t n = 0; n < entries.size(); ++n) {
        if (entries[n].revents == 0) continue;
        Source& source = sources[n];
        if (source.sink == nullptr) {
            reap(false);
            continue;
        }
        char buffer[65536];
        for (;;) {
            ssize_t got = ::read(*source.fd, buffer, sizeof buffer);
            if (got > 0) {
                source.sink->append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closeFd(*source.fd);
            break;
        }
    }
}

std::optional<std::string> Process::nextLine(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        size_t end = out_.find('\n', lineStart_);
        if (end != std::string::npos) {
            std::string line = out_.substr(lineStart_, end - lineStart_);
            lineStart_ = end + 1;
            return line;
        }
        if (outFd_ < 0 || Clock::now() >= deadline) return std::nullopt;
        pump(until(deadline));
    }
}

bool Process::waitReady(milliseconds timeout) { return nextLine(timeout) == "ready"; }

void Process::signal(int number) {
    if (!reap(false)) ::kill(pid_, number);
}

bool Process::running() { return !reap(false); }

void Process::closeOutput() { closeFd(outFd_); }

std::optional<ExitStatus> Process::wait(milliseconds timeout, const std::vector<Process*>& others) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (reap(false)) {
            // Collect what the child wrote last; its pipes close with it.
            while ((outFd_ >= 0 || errFd_ >= 0) && Clock::now() < deadline) {
                pump(until(deadline), others);
            }
            return status_;
        }
        // Reads at least once, so a zero timeout still collects what is already there.
        pump(until(deadline), others);
        if (Clock::now() >= deadline && !reap(false)) return std::nullopt;
    }
}

}  // namespace kelvo::system_test
