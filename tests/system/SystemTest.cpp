// The fixture of the system tests.
#include "tests/system/SystemTest.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ipc/RemoteBinder.h"
#include "platform/ipc/ServiceManager.h"
#include "session/Namespaces.h"
#include "tests/system/RawPeer.h"

namespace kelvo::system_test {

const char kUsage[] =
    "Usage: kelvo [-h|-?]\n"
    "       kelvo list\n"
    "       kelvo check SERVICE\n"
    "       kelvo call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

// Joins the name, kDescriptorQuery as a decimal number, "0" and "-" with single spaces.
std::string descriptorQueryLine(const std::string& name) {
    return name + " " + std::to_string(kDescriptorQuery) + " 0 -";
}

// Keeps the first limit bytes and adds the full size. For example, a 25-byte text with a limit of
// 10 gives its first 10 bytes followed by "... (25 bytes in all)".
std::string shorten(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    return text.substr(0, limit) + "... (" + std::to_string(text.size()) + " bytes in all)";
}

// Shows the status, elapsed time, and shortened stdout and stderr of a run, for use after a failed
// expectation.
std::ostream& operator<<(std::ostream& out, const ToolRun& run) {
    return out << run.status << " after " << run.elapsed.count() << " ms\n--- stdout ---\n"
               << shorten(run.out) << "--- stderr ---\n"
               << shorten(run.err) << "--------------";
}

const char kNeedsOtherUsers[] = "runs processes as other users, which needs root";

// Needs effective root and a uid_map range that starts at or below 65530 and reaches past 65534.
// The map line "0 0 4294967295" passes, while "0 1000 1" does not. The fields are 64-bit so that
// inside + count cannot overflow.
bool SystemTest::otherUsersAvailable() {
    if (::geteuid() != 0) return false;
    // Each line maps a range: first uid inside, first uid outside, count.
    std::ifstream map("/proc/self/uid_map");
    uint64_t inside = 0, outside = 0, count = 0;
    while (map >> inside >> outside >> count) {
        if (inside <= 65530 && inside + count > 65534) return true;
    }
    return false;
}

// Each test enters a private network namespace before it starts anything. enterNamespaces returns
// an errno value; EPERM and ENOSPC skip the test, and any other error fails it.
void SystemTest::SetUp() {
    if (int error = enterNamespaces(CLONE_NEWNET)) {
        if (error == EPERM || error == ENOSPC) {
            GTEST_SKIP() << "a private network namespace needs root or user namespaces";
        }
        FAIL() << "a private network namespace: " << std::strerror(error);
    }
}

void SystemTest::TearDown() {
    // Daemons still running are stopped as in service, with SIGTERM, the newest first, and
    // must exit 0: a daemon that crashed, or that a sanitizer found fault with on its way
    // out, fails the test.
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
        // Daemons that already ended are skipped here. Their end is not judged, and they are
        // reaped when the processes are destroyed.
        Process* daemon = *it;
        if (!daemon->running()) continue;
        daemon->signal(SIGTERM);
        // A daemon that is still running after 5 s is reported and then killed when processes_ is
        // emptied.
        std::optional<ExitStatus> status = daemon->wait(5s);
        if (status != ExitStatus::exitedWith(0)) {
            ADD_FAILURE() << daemon->name() << " (pid " << daemon->pid()
                          << ") did not stop cleanly on SIGTERM: "
                          << (status ? ::testing::PrintToString(*status) : "still running");
        }
    }
    // Prints every child's output, including that of children that are not daemons, so the log
    // shows what each one said before the failure.
    if (HasFailure()) {
        for (auto& process : processes_) {
            process->wait(0ms);  // collects what the child wrote up to now
            std::printf("[ child %s (pid %d) ]\n--- stdout ---\n%s\n--- stderr ---\n%s\n",
                        process->name().c_str(), static_cast<int>(process->pid()),
                        shorten(process->out()).c_str(), shorten(process->err()).c_str());
        }
    }
    // Whatever still runs is killed and reaped, the newest first.
    daemons_.clear();
    while (!processes_.empty()) processes_.pop_back();
}

// A null process means spawn or fork failed, and errno is reported. The returned pointer stays
// valid until TearDown destroys processes_.
Process* SystemTest::adopt(std::unique_ptr<Process> process) {
    if (process == nullptr) {
        ADD_FAILURE() << "cannot start a child process: " << std::strerror(errno);
        return nullptr;
    }
    processes_.push_back(std::move(process));
    return processes_.back().get();
}

Process* SystemTest::start(const std::vector<std::string>& argv, const StartOptions& options) {
    return adopt(Process::spawn(argv, options));
}

// The process is listed as a daemon before its ready line arrives, so TearDown stops it even when
// this returns null. wait(0ms) collects its output for the message without waiting.
Process* SystemTest::startReady(const std::vector<std::string>& argv, const StartOptions& options) {
    Process* process = start(argv, options);
    if (process == nullptr) return nullptr;
    daemons_.push_back(process);
    if (!process->waitReady()) {
        process->wait(0ms);
        ADD_FAILURE() << argv[0] << " did not say ready\n--- stdout ---\n"
                      << process->out() << "--- stderr ---\n"
                      << process->err();
        return nullptr;
    }
    return process;
}

std::vector<std::string> SystemTest::toolCommand(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KELVO_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> SystemTest::managerCommand() { return {KELVO_MANAGER_PATH}; }

std::vector<std::string> SystemTest::servicesCommand(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KELVO_SERVICES_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Process* SystemTest::startManager() { return startReady(managerCommand()); }

Process* SystemTest::startServices(const std::vector<std::string>& args,
                                   const StartOptions& options) {
    return startReady(servicesCommand(args), options);
}

Process* SystemTest::startTestHost(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KELVO_TEST_HOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return startReady(argv);
}

ToolRun SystemTest::kelvo(const std::vector<std::string>& args, milliseconds timeout,
                          const StartOptions& options) {
    return runProgram(toolCommand(args), timeout, options);
}

// The child is not adopted, so it is destroyed when this returns. An unstartable program is
// reported as killedBy(0).
ToolRun SystemTest::runProgram(const std::vector<std::string>& argv, milliseconds timeout,
                               const StartOptions& options) {
    ToolRun run;
    auto started = Clock::now();
    std::unique_ptr<Process> process = Process::spawn(argv, options);
    if (process == nullptr) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(errno);
        run.status = ExitStatus::killedBy(0);
        return run;
    }
    // The children of the test keep being read while kelvo runs: a host whose log fills its
    // pipe would otherwise stop answering.
    std::vector<Process*> others;
    for (auto& child : processes_) others.push_back(child.get());
    std::optional<ExitStatus> status = process->wait(timeout, others);
    run.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    if (!status) {
        ADD_FAILURE() << argv[0] << " did not end within " << timeout.count() << " ms";
        // After reset, process is null, so out and err stay empty for a run that timed out.
        process.reset();  // killed and reaped
        run.status = ExitStatus::killedBy(SIGKILL);
    } else {
        run.status = *status;
    }
    if (process) {
        run.out = process->out();
        run.err = process->err();
    }
    return run;
}

// With Idle, nothing is sent. With HalfBody, a header announcing `announced` bytes is followed by
// half of them: 100 gives 40 + 50 = 90 bytes. HalfHeader keeps only the first 20 of the header's
// 40 bytes. Any other value sends the header alone.
Process* SystemTest::holdConnections(const std::string& socketName, uid_t user, size_t count,
                                     Hold hold, uint32_t announced) {
    std::vector<uint8_t> bytes;
    if (hold != Hold::Idle) {
        bytes = withBody(rawHeader([&](RawHeader& h) { h.dataSize = announced; }),
                         std::vector<uint8_t>(hold == Hold::HalfBody ? announced / 2 : 0));
        if (hold == Hold::HalfHeader) bytes.resize(20);
    }
    return holdConnections(socketName, user, count, bytes);
}

Process* SystemTest::holdConnections(const std::string& socketName, uid_t user, size_t count,
                                     const std::vector<uint8_t>& bytes) {
    // The lambda runs in the forked child, which has its own copy of socketName and bytes. The
    // child runs as user.
    Process* holder = adopt(Process::forkRunning(
        [&socketName, count, &bytes] {
            // Raises the soft descriptor limit to the hard one, so that count connections are not
            // cut short by the soft limit.
            rlimit files{};
            ::getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
            struct Held {
                int fd;
                size_t sent;
            };
            std::vector<Held> held;
            for (size_t i = 0; i < count; ++i) {
                // Each connect may take up to 1 s, and failed ones are dropped. held can therefore
                // be smaller than count, and the printed number shows how many remain.
                int fd = connectAbstract(socketName, Clock::now() + 1s);
                if (fd >= 0) held.push_back({fd, 0});
            }
            // The daemon may take the bytes slowly or not at all: a second of offering them
            // without ever waiting on one connection.
            auto until = Clock::now() + 1s;
            // Sends without blocking, round-robin over all connections, pausing 1 ms between
            // rounds until every byte is out or the second ends.
            for (bool more = !bytes.empty(); more && Clock::now() < until;) {
                more = false;
                for (Held& h : held) {
                    if (h.sent == bytes.size()) continue;
                    ssize_t n = ::send(h.fd, bytes.data() + h.sent, bytes.size() - h.sent,
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0) h.sent += static_cast<size_t>(n);
                    more = more || h.sent < bytes.size();
                }
                if (more) std::this_thread::sleep_for(1ms);
            }
            // The parent waits for this line; the flush pushes it through the pipe at once.
            std::printf("held %zu\n", held.size());
            std::fflush(stdout);
            // The child holds its connections until it is killed, which happens when the holder's
            // Process is destroyed; the return is never reached.
            for (;;) ::pause();
            return 0;
        },
        StartOptions::asUser(user)));
    if (holder == nullptr) return nullptr;
    std::optional<std::string> line = holder->nextLine(10s);
    if (!line || line->rfind("held ", 0) != 0) {
        ADD_FAILURE() << "a holder of connections did not say how many it holds";
        return nullptr;
    }
    return holder;
}

// Returns an empty ObjectAddress when there is no service manager, no such service, or no peer
// address.
ObjectAddress SystemTest::addressOf(const std::string& name) {
    sp<ServiceManager> manager = defaultServiceManager();
    sp<IBinder> service = manager ? manager->findService(String16(name.c_str())) : nullptr;
    ObjectAddress address;
    if (service == nullptr || service->peerAddress(&address) != OK) return ObjectAddress();
    return address;
}

std::string SystemTest::socketOf(const std::string& name) { return addressOf(name).socketName; }

// Reads the VmRSS value from /proc/PID/status, in kB. Returns -1 when the file or the field is
// missing.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

// Skips ") " after the last ')', so that a command name holding spaces or parentheses does not
// shift the fields. Field 1 is then the state. Example: utime 150 plus stime 50, at 100 ticks per
// second, gives 2.0 seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    // Fields after the command name, which is in parentheses and may hold spaces: utime and
    // stime are the 12th and 13th of them.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i >= 12) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs kelvo check every 10 ms and compares its whole stdout. It checks at least once even with a
// zero timeout.
bool SystemTest::waitForRegistration(const std::string& name, bool registered,
                                     milliseconds timeout) {
    const std::string wanted = "Service " + name + (registered ? ": found\n" : ": not found\n");
    auto deadline = Clock::now() + timeout;
    for (;;) {
        ToolRun run = kelvo({"check", name});
        if (run.out == wanted) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Returns every line read up to and including the first one that begins with prefix, so earlier
// lines are consumed. On a timeout, it reports a failure and returns what it has.
std::vector<std::string> logUntil(Process& host, const std::string& prefix, milliseconds timeout) {
    std::vector<std::string> lines;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        std::optional<std::string> line = host.nextLine(std::max(left, 0ms));
        if (!line) {
            ADD_FAILURE() << "no log line beginning '" << prefix << "' within " << timeout.count()
                          << " ms";
            return lines;
        }
        lines.push_back(*line);
        if (line->rfind(prefix, 0) == 0) return lines;
    }
}

// Prints the four bytes lowest first: 0x12345678 gives "78563412".
std::string hexWord(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", value & 0xFF, (value >> 8) & 0xFF,
                  (value >> 16) & 0xFF, value >> 24);
    return text;
}

// The length word counts the units without the terminator. For u"ab" it is "02000000", and then a,
// b, the terminator and one pad unit give "6100620000000000".
std::string hexString16(const std::u16string& text) {
    std::string hex = hexWord(static_cast<uint32_t>(text.size()));
    std::u16string units = text + u'\0';
    if (units.size() % 2 != 0) units += u'\0';  // padding to a whole word
    for (char16_t unit : units) {
        char pair[5];
        std::snprintf(pair, sizeof pair, "%02x%02x", unit & 0xFF, unit >> 8);
        hex += pair;
    }
    return hex;
}

// An all-ones length word stands for an absent string, with no characters after it.
std::string hexAbsentString() { return hexWord(0xFFFFFFFF); }

// A word of 0x4B4F5449, followed by the descriptor in hexString16's layout.
std::string hexToken(const std::u16string& descriptor) {
    return hexWord(0x4B4F5449) + hexString16(descriptor);
}

// The word 0x4A424F4B, followed by a zero word.
std::string hexNullObject() { return hexWord(0x4A424F4B) + hexWord(0); }

}  // namespace kelvo::system_test
