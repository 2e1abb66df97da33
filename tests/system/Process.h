// Child processes for the system tests: started with pipes on their output, read with bounded
// waits, and always stopped and reaped by their owner.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::system_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
    bool exited = false;
    int code = 0;
    int signal = 0;

    static ExitStatus exitedWith(int code) { return {true, code, 0}; }
    static ExitStatus killedBy(int signal) { return {false, 0, signal}; }
    bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

struct StartOptions {
    // Runs the child under this user (and group of the same number) instead of ours, with
    // these supplementary groups.
    std::optional<uid_t> uid;
    std::vector<gid_t> groups;
    // Becomes the child's descriptor 3, as a supervisor passes a listening socket.
    int passFd = -1;
    // Sends the child's standard error into the same pipe as its standard output.
    bool mergeStderr = false;
    // Resource limits (soft and hard) for the child, as prlimit would set them.
    std::vector<std::pair<int, rlim_t>> limits;

    static StartOptions merged() {
        StartOptions options;
        options.mergeStderr = true;
        return options;
    }
    static StartOptions asUser(uid_t uid) {
        StartOptions options;
        options.uid = uid;
        return options;
    }
};

class Process {
  public:
    // Starts argv[0] with argv. Returns null when the child cannot be started; a program that
    // cannot be executed shows as exit status 127.
    static std::unique_ptr<Process> spawn(const std::vector<std::string>& argv,
                                          const StartOptions& options = {});
    // Forks and runs body in the child, whose exit status is body's result. The child keeps
    // only its standard streams: every other descriptor of the test process is closed.
    static std::unique_ptr<Process> forkRunning(const std::function<int()>& body,
                                                const StartOptions& options = {});

    // Kills the child if it still runs, and reaps it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }

    // The next whole line of standard output not yet returned, without its newline; nothing
    // when none comes before the timeout or the output ends.
    std::optional<std::string> nextLine(milliseconds timeout);
    // True when the next line of standard output is "ready".
    bool waitReady(milliseconds timeout = milliseconds(5000));

    void signal(int number);
    // Stops reading the child's standard output: its next write there finds no reader.
    void closeOutput();
    // Waits for the child to end and collects the rest of its output. Nothing when it still
    // runs at the timeout; it is then left running. Meanwhile the output of others is read
    // too, so that a child blocked on a full pipe cannot hold this one up.
    std::optional<ExitStatus> wait(milliseconds timeout, const std::vector<Process*>& others = {});
    // True while the child has not ended; never waits.
    bool running();

    // Everything read so far.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    Process() = default;
    static std::unique_ptr<Process> start(const std::string& name,
                                          const std::function<void()>& inChild,
                                          const StartOptions& options);
    // Reads whatever arrives on the pipes of this child and of others within timeout; returns
    // at the first data or when this child ends.
    void pump(milliseconds timeout, const std::vector<Process*>& others = {});
    bool reap(bool block);

    std::string name_;
    pid_t pid_ = -1;
    int pidFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::optional<ExitStatus> status_;
    std::string out_;
    std::string err_;
    size_t lineStart_ = 0;
};

}  // namespace kelvo::system_test
