// The fixture of the system tests: a private network namespace per test, the real binaries
// started in it, and the expected wire bytes written out by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ipc/IBinder.h"
#include "tests/system/Process.h"

namespace kelvo::system_test {

using namespace std::chrono_literals;

// What kelvo prints for -h, for no command and after an argument error.
extern const char kUsage[];
// The reserved descriptor query: '_', 'N', 'T', 'F' with '_' in the most significant byte.
constexpr uint32_t kDescriptorQuery = 0x5F4E5446;
// The --log line of a descriptor query to name: it carries no data.
std::string descriptorQueryLine(const std::string& name);

// One finished run of kelvo.
struct ToolRun {
    ExitStatus status;
    std::string out;
    std::string err;
    milliseconds elapsed{0};
};
// Text for a failure message: at most limit bytes of it.
std::string shorten(const std::string& text, size_t limit = 2000);
// For failure messages: the status and both streams.
std::ostream& operator<<(std::ostream& out, const ToolRun& run);

// Why a test whose point is other users is skipped where they cannot be had.
extern const char kNeedsOtherUsers[];

class SystemTest : public ::testing::Test {
  public:
    // True when the test may run processes as the users 65530 to 65534: as the machine's root,
    // not as the root of a user namespace of its own, which has no other user.
    static bool otherUsersAvailable();

  protected:
    // Moves the test process into a network namespace of its own, so every child lives in a
    // fresh abstract socket namespace with no service manager in it: as root, or in a user
    // namespace of its own as anyone else.
    void SetUp() override;
    // Stops every daemon the test started with SIGTERM, expecting exit status 0, then kills
    // and reaps whatever still runs, whatever happened in the test.
    void TearDown() override;

    // Starts a child that the fixture stops at the end of the test.
    Process* start(const std::vector<std::string>& argv, const StartOptions& options = {});
    // Starts a child and waits for its "ready" line; null, with a failure recorded, when it
    // does not come.
    Process* startReady(const std::vector<std::string>& argv, const StartOptions& options = {});
    Process* adopt(std::unique_ptr<Process> process);
    Process* startManager();
    // kelvo-services with these arguments.
    Process* startServices(const std::vector<std::string>& args, const StartOptions& options = {});
    // The test host with these arguments (services that answer the descriptor query but
    // misbehave on other codes).
    Process* startTestHost(const std::vector<std::string>& args);

    // Runs kelvo with these words after its name and waits for it to end.
    ToolRun kelvo(const std::vector<std::string>& args, milliseconds timeout = 10s,
                  const StartOptions& options = {});
    // The same for any program: argv[0] is its path.
    ToolRun runProgram(const std::vector<std::string>& argv, milliseconds timeout = 10s,
                       const StartOptions& options = {});
    // Polls kelvo check until name is registered (or, with registered false, is not); true
    // when that happens within timeout.
    bool waitForRegistration(const std::string& name, bool registered, milliseconds timeout);

    // How a holder leaves each of its connections.
    enum class Hold {
        Idle,        // says nothing
        HalfHeader,  // 20 bytes of a header
        HeaderOnly,  // a header that announces a body of `announced` bytes, and no body
        HalfBody,    // that header and half of the body
    };
    // Forks a child running as user that opens count connections to the socket of that name,
    // leaves each as hold says, says how many it opened ("held N") and waits to be stopped.
    Process* holdConnections(const std::string& socketName, uid_t user, size_t count, Hold hold,
                             uint32_t announced = 1024 * 1024);
    // The same, each connection sending these bytes.
    Process* holdConnections(const std::string& socketName, uid_t user, size_t count,
                             const std::vector<uint8_t>& bytes);
    // Where the service registered under name lives, as a client learns it from the service
    // manager, and the socket of its host; empty when there is none.
    static ObjectAddress addressOf(const std::string& name);
    static std::string socketOf(const std::string& name);

    static std::vector<std::string> toolCommand(const std::vector<std::string>& args);
    static std::vector<std::string> managerCommand();
    static std::vector<std::string> servicesCommand(const std::vector<std::string>& args);

  private:
    std::vector<std::unique_ptr<Process>> processes_;
    // The ones started with startReady, stopped with SIGTERM at the end of the test.
    std::vector<Process*> daemons_;
};

// The resident memory of a process (VmRSS) in KiB, and the processor time it has used (user
// and system) in seconds; -1 when it cannot be read.
long residentKiB(pid_t pid);
double cpuSeconds(pid_t pid);

// A system test with a service manager started for it.
class WithServiceManager : public SystemTest {
  protected:
    void SetUp() override {
        SystemTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        manager_ = startManager();
        ASSERT_NE(manager_, nullptr);
    }

    Process* manager_ = nullptr;
};

// The lines a --log host writes, up to and including the first that begins with prefix; the
// lines after it stay unread. Records a failure when that line does not come.
std::vector<std::string> logUntil(Process& host, const std::string& prefix,
                                  milliseconds timeout = 5s);

// The data bytes as the host logs them, in lower-case hexadecimal, from the wire rules:
// little-endian words; a String16 is its length in units, the units, a zero unit and zero
// padding to 4 bytes; an interface token is the word "ITOK" and a String16; the null object
// reference is the word "KOBJ" and a zero word.
std::string hexWord(uint32_t value);
std::string hexString16(const std::u16string& text);
std::string hexAbsentString();
std::string hexToken(const std::u16string& descriptor);
std::string hexNullObject();

}  // namespace kelvo::system_test
