// kelvo end to end: the real binary against a real service manager and real service hosts.
#include <signal.h>

#include <string>
#include <vector>

#include "tests/system/SystemTest.h"

namespace kelvo::system_test {
namespace {

const char kNoManager[] = "kelvo: Unable to get default service manager!\n";

std::vector<std::string> concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The first line of the printed reply: "Result: Parcel(N bytes" and what follows on the line.
bool resultNamesSize(const std::string& out, size_t bytes) {
    return out.rfind("Result: Parcel(" + std::to_string(bytes) + " bytes", 0) == 0 &&
           out.back() == '\n';
}

// --- No service manager ----------------------------------------------------------------------

using ToolWithoutManager = SystemTest;

TEST_F(ToolWithoutManager, EveryCommandLineGivesOnlyTheDiagnosticAndStatus20) {
    const std::vector<std::vector<std::string>> commandLines = {{},
                                                                {"-h"},
                                                                {"-?"},
                                                                {"-h", "list"},
                                                                {"list"},
                                                                {"check", "echo"},
                                                                {"call", "echo", "1"},
                                                                {"call"},
                                                                {"LIST"}};
    for (const auto& words : commandLines) {
        ToolRun run = kelvo(words);
        EXPECT_EQ(run.status, ExitStatus::exitedWith(20)) << run;
        EXPECT_EQ(run.out, "") << run;
        EXPECT_EQ(run.err, kNoManager) << run;
    }
}

// --- With a service manager ------------------------------------------------------------------

using ToolTest = WithServiceManager;

TEST_F(ToolTest, UsageForNoCommandAndForAnyOption) {
    ASSERT_NE(startServices({"echo=kelvo.test.IEcho"}), nullptr);
    for (const auto& words : std::vector<std::vector<std::string>>{
             {}, {"-h"}, {"-?"}, {"-x"}, {"-h", "list"}, {"-?", "check", "echo"}}) {
        ToolRun run = kelvo(words);
        EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
        // -h list prints the usage text and does not list.
        EXPECT_EQ(run.out, kUsage) << run;
        // What the option scanner says of a letter it does not know is its own affair.
        if (words.empty() || words[0] != "-x") {
            EXPECT_EQ(run.err, "") << run;
        }
    }
}

TEST_F(ToolTest, UnknownCommandAndMissingWords) {
    struct Case {
        std::vector<std::string> words;
        std::string diagnostic;
    };
    const std::vector<Case> cases = {
        {{"LIST"}, "kelvo: Unknown command LIST\n"},  // commands are case-sensitive
        {{"frobnicate", "list"}, "kelvo: Unknown command frobnicate\n"},
        {{"check"}, "kelvo: No service specified for check\n"},
        {{"call"}, "kelvo: No service specified for call\n"},
        {{"call", "echo"}, "kelvo: No code specified for call\n"},
    };
    for (const Case& c : cases) {
        ToolRun run = kelvo(c.words);
        EXPECT_EQ(run.status, ExitStatus::exitedWith(10)) << run;
        EXPECT_EQ(run.err, c.diagnostic) << run;
        EXPECT_EQ(run.out, kUsage) << run;
    }
    // On one pipe the diagnostic comes before the usage text.
    ToolRun merged = kelvo({"LIST"}, 10s, StartOptions::merged());
    EXPECT_EQ(merged.out, std::string("kelvo: Unknown command LIST\n") + kUsage) << merged;
}

TEST_F(ToolTest, CheckTellsFoundFromNotFoundWithoutAskingTheService) {
    Process* host = startServices({"--log", "echo=kelvo.test.IEcho",
                                   "gr\xc3\xbc\xc3\x9f=kelvo.test.IUmlaut", "--hang", "slow"});
    ASSERT_NE(host, nullptr);
    struct Case {
        std::vector<std::string> words;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"check", "echo"}, "Service echo: found\n"},
        {{"check", "missing"}, "Service missing: not found\n"},
        {{"check", "ECHO"}, "Service ECHO: not found\n"},
        {{"check", "echo", "missing"}, "Service echo: found\n"},  // only the first name
        {{"check", "missing", "echo"}, "Service missing: not found\n"},
        {{"check", "gr\xc3\xbc\xc3\x9f"}, "Service gr\xc3\xbc\xc3\x9f: found\n"},
        {{"check", "slow"}, "Service slow: found\n"},
    };
    for (const Case& c : cases) {
        ToolRun run = kelvo(c.words);
        EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
        EXPECT_EQ(run.out, c.out) << run;
        EXPECT_EQ(run.err, "") << run;
        // A service that never answers does not slow check down: it is not asked.
        EXPECT_LT(run.elapsed, 1500ms) << run;
    }
    // Nothing reached the services: the first lines the host logs are the marker call's.
    ASSERT_EQ(kelvo({"call", "echo", "99"}).status, ExitStatus::exitedWith(0));
    EXPECT_EQ(logUntil(*host, "echo 99 "),
              (std::vector<std::string>{descriptorQueryLine("echo"),
                                        "echo 99 0 " + hexToken(u"kelvo.test.IEcho")}));
}

TEST_F(ToolTest, ListOfAnEmptyRegistry) {
    for (const auto& words : std::vector<std::vector<std::string>>{{"list"}, {"list", "extra"}}) {
        ToolRun run = kelvo(words);
        EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
        EXPECT_EQ(run.out, "Found 0 services:\n") << run;
        EXPECT_EQ(run.err, "") << run;
    }
}

TEST_F(ToolTest, ListShowsEveryServiceWithItsDescriptorOrEmptyBrackets) {
    ASSERT_NE(startServices({"echo=kelvo.test.IEcho", "--fail", "broken", "--empty", "blank",
                             "--garbage", "junk"}),
              nullptr);
    // Names and descriptors outside ASCII: every code unit of 0x80 and above shows as one '?',
    // a surrogate pair as two.
    ASSERT_NE(startServices({"gr\xc3\xbc\xc3\x9f=kelvo.t\xc3\xabst.\xf0\x9f\x98\x80",
                             "Zeta=kelvo.test.IZeta"}),
              nullptr);
    const std::string expected =
        "Found 6 services:\n"
        "0\tZeta: [kelvo.test.IZeta]\n"  // sorted by code unit: 'Z' comes before 'b'
        "1\tblank: []\n"
        "2\tbroken: []\n"
        "3\techo: [kelvo.test.IEcho]\n"
        "4\tgr??: [kelvo.t?st.??]\n"
        "5\tjunk: []\n";
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"list"}, {"list", "extra", "words"}}) {
        ToolRun run = kelvo(words);
        EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
        EXPECT_EQ(run.out, expected) << run;
        EXPECT_EQ(run.err, "") << run;
        // Failing, empty and garbage answers come at once; only silence costs a timeout.
        EXPECT_LT(run.elapsed, 1500ms) << run;
    }
}

TEST_F(ToolTest, HangingServicesCostTheDescriptorTimeoutEach) {
    ASSERT_NE(startServices({"a-echo=kelvo.test.IA", "--hang", "b-hang", "c-echo=kelvo.test.IC",
                             "--hang", "d-hang", "e-echo=kelvo.test.IE"}),
              nullptr);
    Process* list = start(toolCommand({"list"}));
    ASSERT_NE(list, nullptr);
    auto started = Clock::now();
    // Each line is out before the next service is asked: the lines before the first hanging
    // service arrive before its timeout could have passed.
    EXPECT_EQ(list->nextLine(1500ms), "Found 5 services:");
    EXPECT_EQ(list->nextLine(1500ms), "0\ta-echo: [kelvo.test.IA]");
    std::optional<ExitStatus> status = list->wait(10s);
    auto elapsed = Clock::now() - started;
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, ExitStatus::exitedWith(0));
    EXPECT_EQ(list->out(),
              "Found 5 services:\n"
              "0\ta-echo: [kelvo.test.IA]\n"
              "1\tb-hang: []\n"
              "2\tc-echo: [kelvo.test.IC]\n"
              "3\td-hang: []\n"
              "4\te-echo: [kelvo.test.IE]\n");
    EXPECT_EQ(list->err(), "");
    // About 2 s for each of the two, and not the 30 s transaction timeout.
    EXPECT_LT(elapsed, 7s);

    // A call finds no descriptor to start its parcel with, so the service counts as missing.
    ToolRun run = kelvo({"call", "b-hang", "1", "i32", "5"});
    EXPECT_EQ(run.status, ExitStatus::exitedWith(10)) << run;
    EXPECT_EQ(run.out, "") << run;
    EXPECT_EQ(run.err, "kelvo: Service b-hang does not exist\n") << run;
    EXPECT_LT(run.elapsed, 4s) << run;
}

TEST_F(ToolTest, ServiceThatCrashesOnTheDescriptorQueryTakesItsHostAlong) {
    Process* crashing =
        startServices({"--crash", "a-crash=kelvo.test.ICrash", "b-same=kelvo.test.IB"});
    ASSERT_NE(crashing, nullptr);
    ASSERT_NE(startServices({"c-other=kelvo.test.IC"}), nullptr);
    ToolRun run = kelvo({"list"});
    EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
    // Whether b-same is still registered when it is looked up or not, it has no host to
    // answer any more.
    EXPECT_EQ(run.out,
              "Found 3 services:\n"
              "0\ta-crash: []\n"
              "1\tb-same: []\n"
              "2\tc-other: [kelvo.test.IC]\n")
        << run;
    EXPECT_LT(run.elapsed, 1500ms) << run;  // a peer that has gone is not waited for
    EXPECT_EQ(crashing->wait(5s), ExitStatus::killedBy(SIGKILL));
    EXPECT_EQ(kelvo({"list"}).out, "Found 1 services:\n0\tc-other: [kelvo.test.IC]\n");

    Process* again = startServices({"--crash", "a-crash=kelvo.test.ICrash"});
    ASSERT_NE(again, nullptr);
    run = kelvo({"call", "a-crash", "1"});
    EXPECT_EQ(run.status, ExitStatus::exitedWith(10)) << run;
    EXPECT_EQ(run.out, "") << run;
    EXPECT_EQ(run.err, "kelvo: Service a-crash does not exist\n") << run;
    EXPECT_LT(run.elapsed, 1500ms) << run;
    EXPECT_EQ(again->wait(5s), ExitStatus::killedBy(SIGKILL));
}

// --- call ------------------------------------------------------------------------------------

class CallTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        host_ = startServices({"--log", "echo=kelvo.test.IEcho", "tiny=x"});
        ASSERT_NE(host_, nullptr);
    }

    // Runs kelvo call echo with words, expecting success, and checks the transaction that
    // the host logged: code, flags 0, and the data bytes after the interface token.
    void expectSent(const std::vector<std::string>& words, uint32_t code,
                    const std::string& argumentsHex) {
        SCOPED_TRACE(shorten(::testing::PrintToString(words), 300));
        ToolRun run = kelvo(concat({"call", "echo"}, words));
        std::string data = hexToken(u"kelvo.test.IEcho") + argumentsHex;
        EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
        EXPECT_EQ(run.err, "") << run;
        // The echo service's reply is a copy of the data.
        EXPECT_TRUE(resultNamesSize(run.out, data.size() / 2)) << run;
        std::string prefix = "echo " + std::to_string(code) + " ";
        EXPECT_EQ(logUntil(*host_, prefix),
                  (std::vector<std::string>{descriptorQueryLine("echo"), prefix + "0 " + data}));
    }

    Process* host_ = nullptr;
};

TEST_F(CallTest, DataParcelWireBytesWrittenOut) {
    // The whole parcel by hand, once: "ITOK", the descriptor x (length 1, 'x', zero unit),
    // int32 1, the string a, and the null object reference "KOBJ" 0.
    ToolRun run = kelvo({"call", "tiny", "5", "i32", "1", "s16", "a", "null"});
    EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
    EXPECT_TRUE(resultNamesSize(run.out, 32)) << run;
    EXPECT_EQ(logUntil(*host_, "tiny 5 "),
              (std::vector<std::string>{"tiny 1598968902 0 -",
                                        "tiny 5 0 49544f4b0100000078000000010000000100000061000000"
                                        "4b4f424a00000000"}));
}

TEST_F(CallTest, EachArgumentWordInOrder) {
    expectSent({"5", "i32", "1", "s16", "a", "null"}, 5,
               hexWord(1) + hexString16(u"a") + hexNullObject());
    // A code that is not a number is 0, and a negative one keeps its 32-bit pattern.
    expectSent({"x"}, 0, "");
    expectSent({"-1"}, 4294967295u, "");
    expectSent({"7", "i32", "abc", "i32", "2147483647", "i32", "-2147483648"}, 7,
               "00000000ffffff7f00000080");
    expectSent({"8", "null", "null"}, 8, hexNullObject() + hexNullObject());
}

// The types kelvo wrote travel to the host and back with the echo, so the reply prints as
// written, not as the bytes happen to look.
TEST_F(CallTest, TheReplyPrintsTheTypesThatWereWritten) {
    ToolRun run = kelvo({"call", "echo", "3", "i32", "1", "i32", "104", "s16", "h"});
    EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
    EXPECT_TRUE(resultNamesSize(run.out, 60) && run.out.find("types inferred") == std::string::npos)
        << run;
    EXPECT_NE(run.out.find("  002c: 01000000                             1\n"
                           "  0030: 68000000                             104\n"
                           "  0034: 01000000 68000000                    \"h\"\n"),
              std::string::npos)
        << run;
}

TEST_F(CallTest, StringsAreSentAsUtf16) {
    expectSent({"1", "s16", ""}, 1, "0000000000000000");
    expectSent({"1", "s16", "hello"}, 1, "05000000680065006c006c006f000000");
    // Two- and three-byte UTF-8 sequences are one unit each.
    expectSent({"1", "s16", "h\xc3\xa9llo\xe2\x82\xac"}, 1, hexString16(u"h\u00e9llo\u20ac"));
    // A character beyond U+FFFF is a surrogate pair: U+1F600 is D83D DE00.
    expectSent({"1", "s16", "\xf0\x9f\x98\x80x"}, 1, "030000003dd800de78000000");
    // A byte that is not UTF-8 becomes U+FFFD: a, 0xff, b.
    expectSent({"1", "s16", "a\xff\x62"}, 1, hexString16(u"a\uFFFDb"));
}

TEST_F(CallTest, IntentRecord) {
    const std::string absent = hexAbsentString();
    // Absent action, data and type; launch flags 0; absent component; then 0 and -1.
    expectSent({"2", "intent"}, 2, "ffffffffffffffffffffffff00000000ffffffff00000000ffffffff");
    expectSent({"2", "intent", "action=VIEW", "data=d1", "launchFlags=16", "component=a/b"}, 2,
               hexString16(u"VIEW") + hexString16(u"d1") + absent + hexWord(16) +
                   hexString16(u"a/b") + hexWord(0) + hexWord(0xFFFFFFFF));
    // Values end at the next '='; runs of '=' separate as one; unknown keys and categories
    // are ignored; launch flags are decimal only.
    expectSent({"3", "i32", "7", "intent", "type=text/plain", "categories=x", "data=a=b",
                "action==A", "launchFlags=0x10"},
               3,
               hexWord(7) + hexString16(u"A") + hexString16(u"a") + hexString16(u"text/plain") +
                   hexWord(0) + absent + hexWord(0) + hexWord(0xFFFFFFFF));
    // Every word with a key belongs to the record, argument words included; a key without
    // a value clears its field, and launchFlags without a value gives 0.
    expectSent({"4", "intent", "launchFlags=16", "data=d", "=x", "i32", "5", "intent",
                "launchFlags", "data="},
               4,
               absent + absent + absent + hexWord(0) + absent + hexWord(0) + hexWord(0xFFFFFFFF));
}

TEST_F(CallTest, OptionLikeWordsAfterTheCommandAreArguments) {
    // -5 is the word 0xfffffffb, little-endian on the wire.
    expectSent({"3", "i32", "-5"}, 3, "fbffffff");
    expectSent({"3", "s16", "-h", "i32", "-1"}, 3, hexString16(u"-h") + "ffffffff");
    expectSent({"-h", "s16", "-?"}, 0, hexString16(u"-?"));
}

TEST_F(CallTest, ArgumentErrorSendsNothingAndPrintsNoResult) {
    struct Case {
        std::vector<std::string> words;
        std::string diagnostic;
    };
    const std::vector<Case> cases = {
        {{"5", "i32"}, "kelvo: no integer supplied for 'i32'\n"},
        {{"5", "i32", "1", "s16"}, "kelvo: no string supplied for 's16'\n"},
        {{"5", "i32", "7", "bogus", "s16", "a"}, "kelvo: unknown option bogus\n"},
        {{"5", "I32", "1"}, "kelvo: unknown option I32\n"},
        {{"5", "intent", "action=A", "="}, "kelvo: unknown option =\n"},
        {{"5", "intent", ""}, "kelvo: unknown option \n"},
    };
    for (const Case& c : cases) {
        ToolRun run = kelvo(concat({"call", "echo"}, c.words));
        EXPECT_EQ(run.status, ExitStatus::exitedWith(10)) << run;
        EXPECT_EQ(run.err, c.diagnostic) << run;
        EXPECT_EQ(run.out, kUsage) << run;
    }
    ToolRun merged = kelvo({"call", "echo", "5", "i32"}, 10s, StartOptions::merged());
    EXPECT_EQ(merged.out, std::string("kelvo: no integer supplied for 'i32'\n") + kUsage) << merged;

    // The service saw descriptor queries only, then the marker call.
    ASSERT_EQ(kelvo({"call", "echo", "99"}).status, ExitStatus::exitedWith(0));
    // One query for each case, one for the merged run, one for the marker.
    std::vector<std::string> expected(cases.size() + 3, descriptorQueryLine("echo"));
    expected.back() = "echo 99 0 " + hexToken(u"kelvo.test.IEcho");
    EXPECT_EQ(logUntil(*host_, "echo 99 "), expected);
}

TEST_F(CallTest, MissingOrDescriptorlessServiceIsReportedAndNothingSent) {
    Process* odd =
        startServices({"--log", "--fail", "broken", "--empty", "blank", "--garbage", "junk"});
    ASSERT_NE(odd, nullptr);
    for (const std::string& name : std::vector<std::string>{"missing", "broken", "blank", "junk"}) {
        ToolRun run = kelvo({"call", name, "1", "i32", "3"});
        EXPECT_EQ(run.status, ExitStatus::exitedWith(10)) << run;
        EXPECT_EQ(run.out, "") << run;  // no usage text
        EXPECT_EQ(run.err, "kelvo: Service " + name + " does not exist\n") << run;
    }
    ASSERT_EQ(kelvo({"call", "blank", "99"}).status, ExitStatus::exitedWith(10));
    // The blank service answers everything but its descriptor query; it never got code 1.
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i) {
        std::optional<std::string> line = odd->nextLine(5s);
        ASSERT_TRUE(line.has_value());
        lines.push_back(*line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         descriptorQueryLine("broken"), descriptorQueryLine("blank"),
                         descriptorQueryLine("junk"), descriptorQueryLine("blank")}));
}

TEST_F(CallTest, ParcelsUpToTheLimitTravelAndLargerOnesAreRefused) {
    const std::string big(100000, 'a');
    const std::string bigHex = hexString16(std::u16string(big.size(), u'a'));
    // The token takes 44 bytes and each string 200008: five come to 1000084 bytes, within
    // the 1 MiB limit, and travel both ways.
    std::vector<std::string> five{"6"};
    for (int i = 0; i < 5; ++i) five.insert(five.end(), {"s16", big});
    std::string fiveHex;
    for (int i = 0; i < 5; ++i) fiveHex += bigHex;
    expectSent(five, 6, fiveHex);

    // Six are over the limit: the parcel is refused before anything is sent.
    std::vector<std::string> six = concat({"call", "echo"}, five);
    six.insert(six.end(), {"s16", big});
    ToolRun run = kelvo(six, 10s, StartOptions::merged());
    EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
    EXPECT_EQ(run.out,
              "Result: Parcel(empty)\n"
              "kelvo: Transaction failed: parcel too large (status -27)\n")
        << run;
    ASSERT_EQ(kelvo({"call", "echo", "99"}).status, ExitStatus::exitedWith(0));
    EXPECT_EQ(logUntil(*host_, "echo 99 "),
              (std::vector<std::string>{descriptorQueryLine("echo"), descriptorQueryLine("echo"),
                                        "echo 99 0 " + hexToken(u"kelvo.test.IEcho")}));
}

// Descriptors in a reply show as what they are, never read, and the run ends as any other.
TEST_F(ToolTest, DescriptorsInAReplyShowAsTheirKind) {
    ASSERT_NE(startServices({"--files", "files"}), nullptr);
    ToolRun run = kelvo({"call", "files", "1", "i32", "7"});
    EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
    EXPECT_EQ(run.err, "") << run;
    EXPECT_EQ(run.out,
              "Result: Parcel(84 bytes, 2 descriptors)\n"
              "  0000: 4b4f424a 02000000 00000000           file descriptor, pipe\n"
              "  000c: 4b4f424a 03000000 01000000 14000000  region, 20 bytes, sealed\n"
              "  001c: 00000000\n"
              "  0020: 49544f4b                             interface token\n"
              "  0024: 12000000 6b006500 6c007600 6f002e00  \"kelvo.sample.files\"\n"
              "  0034: 73006100 6d007000 6c006500 2e006600\n"
              "  0044: 69006c00 65007300 00000000\n"
              "  0050: 07000000                             7\n")
        << run;
}

TEST_F(ToolTest, FailedTransactionIsReportedAfterTheResultLine) {
    ASSERT_NE(startTestHost({"--fail-calls", "refuse=kelvo.test.IRefuse"}), nullptr);
    ToolRun run = kelvo({"call", "refuse", "1", "i32", "3"});
    // The result line and the status stay as for a success; the failure is named on stderr.
    EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
    EXPECT_EQ(run.out, "Result: Parcel(empty)\n") << run;
    EXPECT_EQ(run.err, "kelvo: Transaction failed: transaction failed (status -131)\n") << run;
    ToolRun merged = kelvo({"call", "refuse", "1"}, 10s, StartOptions::merged());
    EXPECT_EQ(merged.out,
              "Result: Parcel(empty)\n"
              "kelvo: Transaction failed: transaction failed (status -131)\n")
        << merged;
}

TEST_F(ToolTest, ServiceThatDiesDuringTheCallFailsItAtOnce) {
    Process* dying = startTestHost({"--die", "dying=kelvo.test.IDying"});
    ASSERT_NE(dying, nullptr);
    ToolRun run = kelvo({"call", "dying", "1", "s16", "bye"});
    EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
    EXPECT_EQ(run.out, "Result: Parcel(empty)\n") << run;
    EXPECT_EQ(run.err, "kelvo: Transaction failed: service has gone (status -32)\n") << run;
    EXPECT_LT(run.elapsed, 1500ms) << run;
    EXPECT_EQ(dying->wait(5s), ExitStatus::killedBy(SIGKILL));
    EXPECT_EQ(kelvo({"check", "dying"}).out, "Service dying: not found\n");
}

}  // namespace
}  // namespace kelvo::system_test
