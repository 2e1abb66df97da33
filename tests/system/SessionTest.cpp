// kelvo-session: a command beside a service manager of its own, and nothing left after it.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/system/SystemTest.h"

namespace kelvo::system_test {
namespace {

class Session : public WithServiceManager {
  protected:
    static std::vector<std::string> sessionCommand(const std::vector<std::string>& args) {
        std::vector<std::string> argv{
            std::filesystem::path(toolCommand({})[0]).replace_filename("kelvo-session")};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

TEST_F(Session, RunsTheCommandBesideItsOwnServiceManagerAndStopsWhatItLeft) {
    // The test's own service manager holds a name the session must not see.
    ASSERT_NE(startServices({"outside=kelvo.test.IOutside"}), nullptr);
    // The command leaves its host running: the session stops it, or never ends.
    Process* session = start(
        sessionCommand({"sh", "-c",
                        "f=$(mktemp -u) && mkfifo \"$f\" && { \"$1\" inside=kelvo.test.IInside "
                        ">\"$f\" & } && read ready <\"$f\" && rm \"$f\" && \"$2\" list",
                        "sh", servicesCommand({})[0], toolCommand({})[0]}));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->wait(15s), ExitStatus::exitedWith(0)) << session->err();
    EXPECT_EQ(session->out(), "Found 1 services:\n0\tinside: [kelvo.test.IInside]\n");
    EXPECT_EQ(kelvo({"list"}).out, "Found 1 services:\n0\toutside: [kelvo.test.IOutside]\n");
}

TEST_F(Session, EndsWithTheCommandsStatus) {
    const struct {
        std::vector<std::string> args;
        ExitStatus status;
    } cases[] = {
        {{"sh", "-c", "exit 7"}, ExitStatus::exitedWith(7)},
        {{"--", "sh", "-c", "kill -TERM $$"}, ExitStatus::exitedWith(128 + SIGTERM)},
        {{"/nonexistent/command"}, ExitStatus::exitedWith(127)},
        {{}, ExitStatus::exitedWith(125)},
        {{"--manager", "/bin/false", "true"}, ExitStatus::exitedWith(125)},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(::testing::PrintToString(one.args));
        Process* session = start(sessionCommand(one.args));
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->wait(15s), one.status) << session->err();
    }
}

}  // namespace
}  // namespace kelvo::system_test
