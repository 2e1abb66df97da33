// The service manager as an administrator runs it: its registration policy, reloaded on
// SIGHUP, and its address held by a supervisor across restarts.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ipc/Socket.h"
#include "tests/system/SystemTest.h"

namespace kelvo::system_test {
namespace {

constexpr uid_t kNobody = 65534;

const struct {
    const char* text;  // null: no file at all
    const char* error;
} kBadPolicies[] = {
    {"allow uid:65534 a.*\nallowed uid:1 b\n",
     ":2: unknown word 'allowed': a rule is 'allow WHO PATTERN'"},
    {"allow uid:6553x a.*\n", ":1: malformed uid '6553x': a decimal number below 4294967295"},
    {"allow user:kelvo-no-such-user a.*\n", ":1: unknown user 'kelvo-no-such-user'"},
    {"allow group:kelvo-no-such-group a.*\n", ":1: unknown group 'kelvo-no-such-group'"},
    {"allow uid:65534\n",
     ":1: empty pattern: a rule ends with a service name, or a prefix and '*'"},
    {"allow uid:65534 a*.b\n", ":1: '*' anywhere but at the end of pattern 'a*.b'"},
    {nullptr, ": cannot be read: No such file or directory"},
};

class ManagerTest : public SystemTest {
  protected:
    void TearDown() override {
        SystemTest::TearDown();
        std::remove(policy_.c_str());
    }
    void writePolicy(const char* text) {
        std::remove(policy_.c_str());
        if (text != nullptr) std::ofstream(policy_) << text;
    }
    std::vector<std::string> managerWithPolicy() {
        return {managerCommand()[0], "--policy", policy_};
    }
    // A kelvo-services run as user that registers name, or says why it cannot.
    Process* host(const std::string& name, StartOptions options = StartOptions::asUser(kNobody)) {
        return start(servicesCommand({name + "=kelvo.test.IEcho"}), options);
    }
    static std::string refused(const std::string& name) {
        return "kelvo-services: cannot register " + name +
               ": the service manager's policy does not allow it\n";
    }

    const std::string policy_ = "/tmp/kelvo-policy-" + std::to_string(::getpid()) + ".conf";
};

TEST_F(ManagerTest, APolicyLetsUnprivilegedHostsPublishWhatItGrantsThemAndNothingElse) {
    // The group rule in the policy needs a real group id, so the test is skipped on hosts without
    // a group named users.
    const group* users = ::getgrnam("users");
    if (users == nullptr) GTEST_SKIP() << "no group named users";
    writePolicy("allow uid:65534 nobody.*\nallow group:users team.*\n");
    ASSERT_NE(startReady(managerWithPolicy()), nullptr);
    ASSERT_TRUE(host("nobody.echo")->waitReady());
    ToolRun call = kelvo({"call", "nobody.echo", "2", "i32", "5"});
    EXPECT_EQ(call.status, ExitStatus::exitedWith(0)) << call;
    // rfind with position 0 only matches at the start, so this checks that the output begins with
    // the result prefix.
    EXPECT_EQ(call.out.rfind("Result: Parcel(", 0), 0u) << call;

    // Uid 65533 matches no uid rule, so only its supplementary membership in users can grant it
    // the team.* names.
    StartOptions member = StartOptions::asUser(65533);
    member.groups = {users->gr_gid};
    ASSERT_TRUE(host("team.echo", member)->waitReady());
    // Each entry is refused for a different reason: "other" matches no pattern, and team.two comes
    // from a uid that has no users membership, so neither rule applies.
    for (auto [name, options] : {std::pair{"other", StartOptions::asUser(kNobody)},
                                 std::pair{"team.two", StartOptions::asUser(65533)}}) {
        Process* refusedHost = host(name, options);
        EXPECT_EQ(refusedHost->wait(5s), ExitStatus::exitedWith(1));
        EXPECT_EQ(refusedHost->err(), refused(name));
    }
    // Only the two granted names appear, which shows that the refused hosts left no registration
    // behind.
    EXPECT_EQ(kelvo({"list"}).out,
              "Found 2 services:\n0\tnobody.echo: [kelvo.test.IEcho]\n"
              "1\tteam.echo: [kelvo.test.IEcho]\n");
}

// Each bad policy is tried on a fresh start; the expected error is the policy path followed by the
// file-relative message from kBadPolicies.
TEST_F(ManagerTest, ABadPolicyStopsTheStartWithItsFileAndLine) {
    for (const auto& bad : kBadPolicies) {
        writePolicy(bad.text);
        Process* manager = start(managerWithPolicy());
        // A bad policy must end the manager with status 1 before it prints anything on stdout.
        ASSERT_EQ(manager->wait(5s), ExitStatus::exitedWith(1)) << bad.error;
        EXPECT_EQ(manager->err(), policy_ + bad.error + "\n");
        EXPECT_EQ(manager->out(), "");
    }
}

TEST_F(ManagerTest, AHangupReloadsAGoodPolicyAndKeepsTheOneInForceForABadOne) {
    writePolicy("allow uid:65534 a.*\n");
    Process* manager = startReady(managerWithPolicy());
    ASSERT_NE(manager, nullptr);
    // The first policy lets uid 65534 register a.one, and the bad reloads below must keep that
    // grant.
    ASSERT_TRUE(host("a.one")->waitReady());
    for (const auto& bad : kBadPolicies) {
        writePolicy(bad.text);
        // Only the stderr written after this hangup is compared, so earlier messages from the loop
        // do not count.
        const size_t before = manager->err().size();
        manager->signal(SIGHUP);
        const std::string said = policy_ + bad.error +
                                 "\nkelvo-servicemanager: policy not reloaded: the one in force "
                                 "stays\n";
        // The loop polls in 20 ms waits until stderr has grown by the full expected text or 5 s
        // have passed, and then the new text is compared exactly.
        for (auto until = Clock::now() + 5s;
             manager->err().size() < before + said.size() && Clock::now() < until;) {
            manager->wait(20ms);
        }
        ASSERT_EQ(manager->err().substr(before), said);
    }
    // After every failed reload, the first policy still grants a.two.
    ASSERT_TRUE(host("a.two")->waitReady());

    // A file with only a comment line parses to zero rules, as the next expected message states.
    writePolicy("# a.* no more\n");
    manager->signal(SIGHUP);
    EXPECT_EQ(manager->nextLine(5s),
              "policy reloaded: 0 rules from 1 file; names already registered stay");
    Process* late = host("a.three");
    EXPECT_EQ(late->wait(5s), ExitStatus::exitedWith(1));
    EXPECT_EQ(late->err(), refused("a.three"));
    // a.one and a.two stay listed although no rule grants them any more.
    EXPECT_EQ(kelvo({"list"}).out,
              "Found 2 services:\n0\ta.one: [kelvo.test.IEcho]\n"
              "1\ta.two: [kelvo.test.IEcho]\n");
}

TEST_F(ManagerTest, UnderASupervisorTheAddressOutlivesRestartsAndNobodyElseTakesIt) {
    // The test plays the supervisor: it binds the address once, passes it to every start of
    // the daemon, and listens for the readiness notices.
    UniqueFd address(listenAbstract(kServiceManagerSocket));
    ASSERT_TRUE(address.valid());
    // The readiness notices arrive on a datagram socket that the test binds in the abstract
    // namespace.
    UniqueFd notices(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un notify{};
    notify.sun_family = AF_UNIX;
    // sun_path[0] stays zero from the value-initialization, which makes the name abstract, and the
    // length given to bind covers that zero byte plus the 17 name bytes.
    std::memcpy(notify.sun_path + 1, "kelvo.test.notify", 17);
    ASSERT_EQ(::bind(notices.get(), reinterpret_cast<sockaddr*>(&notify),
                     offsetof(sockaddr_un, sun_path) + 18),
              0);
    ::setenv("NOTIFY_SOCKET", "@kelvo.test.notify", 1);
    auto nextNotice = [&] {
        char text[64] = {};
        pollfd entry{notices.get(), POLLIN, 0};
        // The wait for a notice lasts up to 5 s, and the lambda returns "nothing" if none arrives.
        // A failed recv is clamped to an empty string, and the 64-byte buffer keeps at most 63
        // received bytes.
        if (::poll(&entry, 1, 5000) != 1) return std::string("nothing");
        return std::string(text, std::max<ssize_t>(0, ::recv(notices.get(), text, 63, 0)));
    };
    StartOptions passed;
    passed.passFd = address.get();
    const std::string program = managerCommand()[0];
    auto startDaemon = [&] {
        // The child sets LISTEN_PID to its own pid before execl, and exec keeps that pid, so the
        // value matches the daemon. passed carries the descriptor of the address bound by the
        // test.
        Process* daemon = adopt(Process::forkRunning(
            [&program] {
                ::setenv("LISTEN_FDS", "1", 1);
                ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
                ::execl(program.c_str(), program.c_str(), nullptr);
                // This line is reached only if execl fails.
                return 127;
            },
            passed));
        EXPECT_TRUE(daemon->waitReady()) << daemon->err();
        EXPECT_EQ(nextNotice(), "READY=1");
        return daemon;
    };
    // A user who tries to bind the address again and again, until told to stop.
    Process* squatter = adopt(Process::forkRunning(
        [] {
            // A sig_atomic_t flag is the only state the SIGTERM handler touches.
            static volatile sig_atomic_t stop = 0;
            ::signal(SIGTERM, [](int) { stop = 1; });
            long tries = 0;
            for (; !stop; ++tries) {
                if (listenAbstract(kServiceManagerSocket) >= 0) std::printf("took it\n");
                ::usleep(200);
            }
            // More than 100 tries shows that the squatter kept trying throughout the restarts. No
            // "took it" line in its output shows that it never bound the address.
            std::printf("tried %s\n", tries > 100 ? "often" : "too little");
            return 0;
        },
        StartOptions::asUser(kNobody)));

    Process* daemon = startDaemon();
    ASSERT_NE(startServices({"echo=kelvo.test.IEcho"}), nullptr);
    // The services host inherits NOTIFY_SOCKET, so its own readiness notice must be drained here.
    EXPECT_EQ(nextNotice(), "READY=1");  // the host's
    for (int restart = 0; restart < 3; ++restart) {
        daemon->signal(SIGTERM);
        // The daemon is expected to exit 0 on SIGTERM.
        ASSERT_EQ(daemon->wait(5s), ExitStatus::exitedWith(0));
        // A client that comes meanwhile waits in the address's queue for the next daemon.
        Process* early = start(toolCommand({"check", "echo"}));
        ::usleep(300'000);
        daemon = startDaemon();
        EXPECT_EQ(early->wait(10s), ExitStatus::exitedWith(0)) << early->err();
        // The echo service has to be registered again under the new daemon within 5 s.
        EXPECT_TRUE(waitForRegistration("echo", true, 5s));
    }
    squatter->signal(SIGTERM);
    EXPECT_EQ(squatter->wait(5s), ExitStatus::exitedWith(0));
    // The squatter's stdout must be exactly this line, with no "took it" from a successful bind.
    EXPECT_EQ(squatter->out(), "tried often\n");
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(5s), ExitStatus::exitedWith(0));
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace kelvo::system_test
