// The platform transaction timeout, end to end. It takes about 30 seconds, so it stands alone.
#include <string>

#include "tests/system/SystemTest.h"

namespace kelvo::system_test {
namespace {

using CallTimeout = SystemTest;

TEST_F(CallTimeout, UnansweredCallFailsAfterThePlatformTimeoutAndDelaysNoOneElse) {
    ASSERT_NE(startManager(), nullptr);
    ASSERT_NE(startTestHost({"--stall", "stuck=kelvo.test.IStuck"}), nullptr);
    ASSERT_NE(startServices({"echo=kelvo.test.IEcho"}), nullptr);

    auto started = Clock::now();
    Process* call = start(toolCommand({"call", "stuck", "1", "i32", "9"}));
    ASSERT_NE(call, nullptr);

    // While that call waits, the service manager, other services and even the stuck host's
    // descriptor query on a connection of its own answer as usual.
    ToolRun list = kelvo({"list"});
    EXPECT_EQ(list.out,
              "Found 2 services:\n0\techo: [kelvo.test.IEcho]\n1\tstuck: [kelvo.test.IStuck]\n")
        << list;
    EXPECT_LT(list.elapsed, 1500ms) << list;
    ToolRun echo = kelvo({"call", "echo", "1"});
    EXPECT_EQ(echo.status, ExitStatus::exitedWith(0)) << echo;
    EXPECT_EQ(echo.err, "") << echo;
    EXPECT_TRUE(call->running());

    std::optional<ExitStatus> status = call->wait(60s);
    auto elapsed = Clock::now() - started;
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, ExitStatus::exitedWith(0));
    EXPECT_EQ(call->out(), "Result: Parcel(empty)\n");
    EXPECT_EQ(call->err(), "kelvo: Transaction failed: timed out (status -110)\n");
    EXPECT_GE(elapsed, 29s);
    EXPECT_LT(elapsed, 40s);
}

}  // namespace
}  // namespace kelvo::system_test
