// kelvo-probe against the counter example, built from its interface file, and against hand-
// written sample services: introspection, calls by name, and what it says when it cannot.
#include <string>
#include <vector>

#include "tests/system/SystemTest.h"

namespace kelvo::system_test {
namespace {

using ProbeTest = WithServiceManager;

// Builds kelvo-probe's argv from its path and then args in order, so probe({"list"}) gives
// {KELVO_PROBE_PATH, "list"}.
std::vector<std::string> probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KELVO_PROBE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST_F(ProbeTest, IntrospectsAndCallsByNameWhatDescribesItself) {
    ASSERT_NE(startReady({KELVO_COUNTER_PATH}), nullptr);
    // The "hung" case needs its own name to be registered, and startReady only waits for the
    // process's ready line, so registration is checked separately on the next line.
    ASSERT_NE(startServices({"echo=kelvo.test.IEcho", "--hang", "hung"}), nullptr);
    // Polls kelvo check until hung is found, for up to 5 s, so that the introspect case reaches
    // the service and does not fail with "no service named hung".
    ASSERT_TRUE(waitForRegistration("hung", true, 5s));
    // Each case holds the exit code kelvo-probe must end with, its exact standard output, and a
    // prefix that its standard error must begin with.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"introspect", "counter"},
         0,
         "Service counter: kelvo.example.ICounter\n"
         "  increment(int32 amount = 1) -> (int32 value)  [code 1]\n"
         "  read() -> (int32 value)  [code 2]\n"
         "  reset() -> (int32 before)  [code 3]\n",
         ""},
        {{"call", "counter", "increment", "5"}, 0, "value = 5\n", ""},
        {{"call", "counter", "increment"}, 0, "value = 6\n", ""},
        {{"call", "counter", "reset"}, 0, "before = 6\n", ""},
        {{"call", "counter", "increment", "five"},
         10,
         "",
         "kelvo-probe: argument amount (int32): not an int32\n"},
        {{"call", "counter", "read", "1"}, 10, "", "kelvo-probe: too many arguments for read\n"},
        {{"call", "counter", "decrement"},
         10,
         "",
         "kelvo-probe: kelvo.example.ICounter has no method decrement\n"},
        {{"introspect", "echo"},
         0,
         "Service echo: kelvo.test.IEcho\n"
         "  no description (a service written by hand, or of an older kelvo)\n",
         ""},
        {{"call", "echo", "echo"},
         1,
         "",
         "kelvo-probe: service echo has no description: call it with kelvo call\n"},
        {{"introspect", "missing"}, 1, "", "kelvo-probe: no service named missing\n"},
        // A service that hangs is given the descriptor query's 2 s.
        {{"introspect", "hung"}, 1, "", "kelvo-probe: service hung did not say what it is: "},
        {{"list"}, 10, "", ""},
    };
    // Cases run in order and share one counter. increment 5 gives 5, increment with the default
    // amount 1 gives 6, and reset reports 6 as before. Reordering the cases changes these values.
    for (const Case& c : cases) {
        ToolRun run = runProgram(probe(c.args));
        EXPECT_EQ(run.status, ExitStatus::exitedWith(c.status)) << run;
        EXPECT_EQ(run.out, c.out) << run;
        // rfind(c.err, 0) == 0 only checks that stderr begins with c.err. This leaves the tail of
        // the hung message open, and an empty err accepts any stderr, as for list.
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run;
    }
}

}  // namespace
}  // namespace kelvo::system_test
