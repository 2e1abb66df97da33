// Helpers for the measurements that need the real daemons: a private network namespace, child
// processes that announce "ready", and the memory figures of a running process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::bench {

// Moves this process into a network namespace of its own, so that the service manager's fixed
// address cannot meet another one on this machine; children started afterwards share it. On
// failure prints why on stderr and returns false.
bool enterPrivateNetwork();

// A daemon started for a measurement and stopped with SIGTERM when destroyed.
class Daemon {
  public:
    // Starts path with args and waits up to timeout for a line "ready" on its standard output.
    // Returns null, after printing why, when it dies or stays silent.
    static std::unique_ptr<Daemon> start(const std::string& path,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }
    // Sends SIGTERM and waits; returns the exit status, or -1 when it had to be killed or
    // died of a signal.
    int stop();

  private:
    Daemon(pid_t pid, int output) : pid_(pid), output_(output) {}

    pid_t pid_;
    int output_;  // the read end of its standard output, kept open so its writes never fail
    bool stopped_ = false;
};

struct MemoryFigures {
    long rssKiB = -1;  // VmRSS
    long hwmKiB = -1;  // VmHWM, the peak of VmRSS
};
// Reads /proc/<pid>/status. False when it cannot be read.
bool readMemory(pid_t pid, MemoryFigures* figures);

struct RunResult {
    int exitStatus = -1;
    std::string output;  // standard output
    double seconds = 0;  // wall time from start to exit
};
// Runs path with args to completion, collecting its standard output.
RunResult runToCompletion(const std::string& path, const std::vector<std::string>& args);

}  // namespace kelvo::bench
