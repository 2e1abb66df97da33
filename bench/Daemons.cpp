// Starting, watching and stopping the processes that the measurements need.
#include "bench/Daemons.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

// environ is this process's environment; posix_spawn passes it on, so every child sees the same
// variables as this one.
extern char** environ;

namespace kelvo::bench {
namespace {

// Starts path with args, its standard output on the write end of a new pipe. Returns the pid,
// or -1; *output receives the read end.
pid_t spawnWithOutput(const std::string& path, const std::vector<std::string>& args, int* output) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 action below gives the child a
    // copy of the write end as its standard output, and that copy does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> words;
    words.push_back(path);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into words, so words must stay alive until posix_spawn returns; words holds
    // copies because argv needs char*, not const char*.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    int error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is already closed here on every path, so once the child exits, a read
    // on fds[0] sees end of file instead of blocking.
    if (error != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), std::strerror(error));
        ::close(fds[0]);
        return -1;
    }
    *output = fds[0];
    return pid;
}

// A child ended by a signal has no exit code, so that case yields -1.
int exitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) == 0) return true;
    std::fprintf(stderr,
                 "cannot make a private network namespace (%s): run as root, or under "
                 "'unshare -rn'\n",
                 std::strerror(errno));
    return false;
}

std::unique_ptr<Daemon> Daemon::start(const std::string& path, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout) {
    int output = -1;
    pid_t pid = spawnWithOutput(path, args, &output);
    if (pid < 0) return nullptr;
    // The Daemon owns the child from here on, so every early return below destroys it, and its
    // destructor stops the child with SIGTERM.
    std::unique_ptr<Daemon> daemon(new Daemon(pid, output));

    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string seen;
    // Output is gathered across reads because "ready\n" may arrive split over two reads or after
    // other lines.
    while (seen.find("ready\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            std::fprintf(stderr, "%s did not say ready in time\n", path.c_str());
            return nullptr;
        }
        pollfd entry{output, POLLIN, 0};
        // A timeout or an interrupted poll just goes round again, and the deadline check above
        // then ends the wait.
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(output, buffer, sizeof buffer);
        // Zero means end of file: the child closed its output or exited.
        if (n <= 0) {
            std::fprintf(stderr, "%s ended before it was ready\n", path.c_str());
            return nullptr;
        }
        seen.append(buffer, static_cast<size_t>(n));
    }
    return daemon;
}

int Daemon::stop() {
    // A second call, such as the destructor's after an explicit stop, does nothing and returns -1.
    if (stopped_) return -1;
    stopped_ = true;
    ::kill(pid_, SIGTERM);
    // 500 polls 10 ms apart give the child about 5 seconds to exit after SIGTERM before it gets
    // SIGKILL.
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            ::close(output_);
            return exitStatusOf(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
    return -1;
}

Daemon::~Daemon() { stop(); }

bool readMemory(pid_t pid, MemoryFigures* figures) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false;
    std::string line;
    while (std::getline(status, line)) {
        long* into = line.rfind("VmRSS:", 0) == 0   ? &figures->rssKiB
                     : line.rfind("VmHWM:", 0) == 0 ? &figures->hwmKiB
                                                    : nullptr;
        // Both keys are six characters long, so line + 6 starts at the number; strtol skips the
        // spaces and stops at the unit, e.g. "VmRSS:   1234 kB" gives 1234.
        if (into != nullptr) *into = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    // With MemoryFigures' defaults of -1, this is false when either key was absent from the file.
    return figures->rssKiB >= 0 && figures->hwmKiB >= 0;
}

RunResult runToCompletion(const std::string& path, const std::vector<std::string>& args) {
    RunResult result;
    auto begin = std::chrono::steady_clock::now();
    int output = -1;
    pid_t pid = spawnWithOutput(path, args, &output);
    if (pid < 0) return result;
    char buffer[4096];
    for (;;) {
        // Reading to end of file before waitpid keeps the child from blocking on a full pipe;
        // EINTR is retried, and any other error ends the read.
        ssize_t n = ::read(output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(output);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The time is measured from before the spawn, so it includes starting the process.
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    result.exitStatus = exitStatusOf(status);
    return result;
}

}  // namespace kelvo::bench
