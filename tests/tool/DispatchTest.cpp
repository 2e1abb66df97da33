// Tests of option scanning, command selection, the usage text and the exit status.
#include <gtest/gtest.h>

#include <vector>

#include "tests/tool/Fakes.h"

namespace kelvo::testing {
namespace {

TEST(Dispatch, WithoutServiceManagerPrintsOnlyItsDiagnostic) {
    const std::vector<std::vector<std::string>> lines = {
        {}, {"-h"}, {"list"}, {"check", "a"}, {"call", "a", "1"}, {"LIST"}};
    for (const auto& words : lines) {
        SCOPED_TRACE(words.empty() ? "(no words)" : words[0]);
        RunResult result = run(nullptr, words);
        EXPECT_EQ(result.status, 20);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "kelvo: Unable to get default service manager!\n");
    }
}

TEST(Dispatch, NoCommandOrAnyOptionPrintsUsageAndSucceeds) {
    const std::vector<std::vector<std::string>> lines = {
        {}, {"-h"}, {"-?"}, {"-x"}, {"-hx"}, {"-h", "list"}, {"-x", "call", "a", "1"}};
    for (const auto& words : lines) {
        SCOPED_TRACE(words.empty() ? "(no words)" : words[0]);
        sp<FakeServiceManager> manager = makeStrong<FakeServiceManager>();
        manager->add("a", makeStrong<FakeService>("kelvo.IA"));
        ::testing::internal::CaptureStderr();
        RunResult result = run(manager, words);
        // The scanner itself stays silent about letters it does not know.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, kUsage);
        EXPECT_EQ(result.err, "");
        // An option means no command runs, even when a command word follows.
        EXPECT_EQ(manager->listings, 0);
        EXPECT_TRUE(manager->lookups.empty());
    }
}

TEST(Dispatch, UnknownCommandIsReportedBeforeUsage) {
    sp<FakeServiceManager> manager = makeStrong<FakeServiceManager>();
    // Commands are case-sensitive.
    RunResult result = runShared(manager, {"LIST"});
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.out, "kelvo: Unknown command LIST\n" + kUsage);
    EXPECT_EQ(manager->listings, 0);

    result = run(manager, {"chec", "a"});
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.err, "kelvo: Unknown command chec\n");
    EXPECT_EQ(result.out, kUsage);
}

TEST(Dispatch, RunsRepeatedlyInOneProcess) {
    sp<FakeServiceManager> manager = makeStrong<FakeServiceManager>();
    EXPECT_EQ(run(manager, {"-h"}).out, kUsage);
    // The option scanner starts afresh: the second line is not read from where the first
    // one stopped.
    RunResult result = run(manager, {"list"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Found 0 services:\n");
    EXPECT_EQ(run(manager, {"-?", "list"}).out, kUsage);
}

}  // namespace
}  // namespace kelvo::testing
