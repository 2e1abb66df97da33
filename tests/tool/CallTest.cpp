// Tests of the call command: resolving the target, encoding argument words, sending, printing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/tool/Fakes.h"

namespace kelvo::testing {
namespace {

// The descriptor the target service answers with; every call's data begins with it as the
// interface token, so expected parcels are built from this same text.
constexpr const char* kDescriptor = "kelvo.ITarget";

// gtest builds a new fixture for each test, so each test starts with a fresh manager and a fresh
// service whose transaction record is empty.
class CallCommand : public ::testing::Test {
  protected:
    // Registering before each test makes "target" both listed and resolvable; tests may add more
    // names of their own.
    void SetUp() override { manager->add("target", service); }

    // Runs "call target CODE words..." and returns the one transaction it sent.
    Transaction callWith(const std::vector<std::string>& words, const char* code = "5") {
        // The code word defaults to "5", which is why EncodesEachArgumentWordInOrder expects a
        // sent code of 5.
        std::vector<std::string> line{"call", "target", code};
        line.insert(line.end(), words.begin(), words.end());
        // run keeps stdout and stderr apart, so the empty err below means no diagnostic was
        // written at all.
        RunResult result = run(manager, line);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // calls() drops the descriptor query, so the count checks the command's own sends, however
        // many queries it made to resolve the target.
        std::vector<Transaction> calls = service->calls();
        EXPECT_EQ(calls.size(), 1u);
        // Guards the case where the count expectation already failed: back() on an empty vector is
        // undefined, so an empty Transaction is returned instead.
        Transaction sent = calls.empty() ? Transaction{} : calls.back();
        // Clearing the record lets one fixture run several lines in a loop. Without it, the second
        // case would see two calls and fail the size check.
        service->transactions.clear();
        return sent;
    }

    sp<FakeServiceManager> manager = makeStrong<FakeServiceManager>();
    sp<FakeService> service = makeStrong<FakeService>(kDescriptor);
};

// The data parcel that follows the interface token, built with the same writes.
Parcel tokenThen(const std::function<void(Parcel&)>& rest) {
    // The token is written first and the caller's writes follow, so a byte comparison checks both
    // the order of values and their encoding.
    Parcel expected;
    expected.writeInterfaceToken(String16(kDescriptor));
    rest(expected);
    return expected;
}

TEST_F(CallCommand, EncodesEachArgumentWordInOrder) {
    struct Case {
        std::vector<std::string> words;
        std::function<void(Parcel&)> values;
    };
    const std::vector<Case> cases = {
        {{}, [](Parcel&) {}},
        {{"i32", "1", "s16", "a", "null"},
         [](Parcel& p) {
             p.writeInt32(1);
             p.writeString16(String16("a"));
             p.writeStrongBinder(nullptr);
         }},
        // Words after the command are never options, so these are numbers.
        {{"i32", "-5", "i32", "-h"},
         [](Parcel& p) {
             p.writeInt32(-5);
             // "-h" has no leading digits, so it converts to 0, as "abc" does in the next case,
             // rather than being taken as an option.
             p.writeInt32(0);
         }},
        {{"i32", "abc", "i32", "12abc", "i32", "2147483647"},
         [](Parcel& p) {
             // Only leading digits count: "abc" gives 0, "12abc" gives 12, and 2147483647, the
             // largest 32-bit signed value, passes unchanged.
             p.writeInt32(0);
             p.writeInt32(12);
             p.writeInt32(2147483647);
         }},
        {{"s16", "", "s16", "i32", "s16", "h\xc3\xa9llo"},
         [](Parcel& p) {
             // s16 takes the next word as it is: the empty word, a type word such as "i32", and
             // UTF-8 text all become strings.
             p.writeString16(String16(""));
             p.writeString16(String16("i32"));
             p.writeString16(String16("h\xc3\xa9llo"));
         }},
        {{"null", "i32", "9", "null"},
         [](Parcel& p) {
             // A null binder is still written as an object, so it must appear in the object
             // offsets compared below, not only in the bytes.
             p.writeStrongBinder(nullptr);
             p.writeInt32(9);
             p.writeStrongBinder(nullptr);
         }},
    };
    for (const Case& c : cases) {
        // Labels any failure with the words of the case being run.
        SCOPED_TRACE(::testing::PrintToString(c.words));
        Transaction sent = callWith(c.words);
        Parcel expected = tokenThen(c.values);
        EXPECT_EQ(sent.code, 5u);
        EXPECT_EQ(sent.flags, 0u);
        EXPECT_EQ(sent.bytes, bytesOf(expected));
        // Comparing object offsets catches a binder written at the wrong position even when the
        // bytes happen to match.
        EXPECT_EQ(sent.objects, expected.objectOffsets());
    }
}

TEST_F(CallCommand, DataReadsBackValueByValue) {
    // Reads the data back value by value, which checks it independently of the byte comparison in
    // the test above.
    Parcel data = callWith({"i32", "1", "s16", "a", "null"}).parcel();
    String16 token;
    ASSERT_EQ(data.readInterfaceToken(&token), OK);
    EXPECT_EQ(token, String16(kDescriptor));
    int32_t number = 0;
    ASSERT_EQ(data.readInt32(&number), OK);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(data.readString16(), String16("a"));
    // The pointer starts out non-null, so the null check below proves that readStrongBinder
    // overwrote it.
    sp<IBinder> object = makeStrong<FakeService>("placeholder");
    ASSERT_EQ(data.readStrongBinder(&object), OK);
    EXPECT_EQ(object, nullptr);
    // Nothing is left after the three values, so no stray bytes were written.
    EXPECT_EQ(data.dataAvail(), 0u);
    // The null binder still counts as one object entry.
    EXPECT_EQ(data.objectOffsets().size(), 1u);
}

TEST_F(CallCommand, ConvertsTheCodeAsADecimalWord) {
    const std::vector<std::pair<const char*, uint32_t>> codes = {
        {"x", 0u}, {"7", 7u}, {"0x10", 0u}, {"-1", 0xFFFFFFFFu}, {"1598968903", 1598968903u}};
    for (const auto& [word, code] : codes) {
        SCOPED_TRACE(word);
        Transaction sent = callWith({}, word);
        EXPECT_EQ(sent.code, code);
        // With no argument words, only the interface token is sent.
        EXPECT_EQ(sent.bytes, bytesOf(tokenThen([](Parcel&) {})));
    }
}

TEST_F(CallCommand, PrintsTheReply) {
    service->replyContents.writeInt32(42);
    service->replyContents.writeString16(String16("done"));
    BufferOutput printed;
    // The expected text comes from the parcel's own print of the same contents, so the test checks
    // the "Result: " framing and not print's format.
    service->replyContents.print(printed, 0);

    RunResult result = run(manager, {"call", "target", "3", "i32", "7", "s16", "hello"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Result: " + printed.text() + "\n");
    EXPECT_EQ(result.err, "");
    // The target is looked up exactly once, by the name given.
    EXPECT_EQ(manager->lookups, std::vector<String16>{String16("target")});
}

TEST_F(CallCommand, ReportsAFailedTransactionAfterTheResult) {
    service->callStatus = TIMED_OUT;
    BufferOutput printed;
    // The fake still appends its empty replyContents before returning the failure, so the expected
    // result line is the print of an empty parcel.
    Parcel().print(printed, 0);

    // A shared buffer shows the order of output: the result line comes first, then the failure.
    // The exit status stays 0 even though the transaction failed.
    RunResult result = runShared(manager, {"call", "target", "1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Result: " + printed.text() +
                              "\nkelvo: Transaction failed: timed out (status -110)\n");

    // For any status, the message is built from statusToString and the number, as in "timed out
    // (status -110)" above.
    service->callStatus = UNKNOWN_CODE;
    result = run(manager, {"call", "target", "1"});
    EXPECT_EQ(result.out, "Result: " + printed.text() + "\n");
    EXPECT_EQ(result.err, std::string("kelvo: Transaction failed: ") +
                              statusToString(UNKNOWN_CODE) + " (status " +
                              std::to_string(UNKNOWN_CODE) + ")\n");

    // A service's own error: its code, never a phrase of the platform's, and its words on the
    // same line, escaped as print escapes text; the result line is as for any failure.
    service->callError = {-22, "no key \"a\"\nhere\x1b[2J"};
    result = run(manager, {"call", "target", "1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Result: " + printed.text() + "\n");
    EXPECT_EQ(result.err,
              "kelvo: Transaction failed: service error (status -22): no key \"a\"\\u000Ahere"
              "\\u001B[2J\n");
}

TEST_F(CallCommand, MissingServiceOrCodeIsAUsageError) {
    // Both missing-argument cases exit with status 10 and print the diagnostic ahead of the usage
    // text in the shared buffer.
    RunResult result = runShared(manager, {"call"});
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.out, "kelvo: No service specified for call\n" + kUsage);

    result = runShared(manager, {"call", "target"});
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.out, "kelvo: No code specified for call\n" + kUsage);

    // Neither usage error looked up a name or sent anything.
    EXPECT_TRUE(manager->lookups.empty());
    EXPECT_TRUE(service->transactions.empty());
}

TEST_F(CallCommand, ServiceWithoutDescriptorDoesNotExist) {
    sp<FakeService> blank = makeStrong<FakeService>("");
    sp<FakeService> failing = makeStrong<FakeService>(kDescriptor);
    failing->descriptorStatus = DEAD_OBJECT;
    manager->add("blank", blank);
    manager->add("failing", failing);

    // An unregistered name, a service with an empty descriptor and one whose descriptor query
    // fails are all reported the same way, with status 10 and no usage text.
    for (const char* name : {"MISSING", "blank", "failing"}) {
        SCOPED_TRACE(name);
        RunResult result = run(manager, {"call", name, "1", "i32", "3"});
        EXPECT_EQ(result.status, 10);
        EXPECT_EQ(result.out, "");  // no usage text
        EXPECT_EQ(result.err, std::string("kelvo: Service ") + name + " does not exist\n");
    }
    // Only descriptor queries reached these two services; the call itself was never sent.
    EXPECT_TRUE(blank->calls().empty());
    EXPECT_TRUE(failing->calls().empty());
}

TEST_F(CallCommand, ArgumentErrorSendsNothing) {
    struct Case {
        std::vector<std::string> words;
        std::string diagnostic;
    };
    // Every word is checked before anything is sent, so even "i32 7" ahead of a bad word is not
    // sent. Type words are case-sensitive ("I32"), an empty word is unknown, and after "intent"
    // the words "==" and "" are reported as unknown options.
    const std::vector<Case> cases = {
        {{"i32"}, "kelvo: no integer supplied for 'i32'\n"},
        {{"i32", "1", "s16"}, "kelvo: no string supplied for 's16'\n"},
        {{"i32", "7", "bogus", "s16", "a"}, "kelvo: unknown option bogus\n"},
        {{"I32", "1"}, "kelvo: unknown option I32\n"},
        {{""}, "kelvo: unknown option \n"},
        {{"intent", "action=A", "==", "i32", "1"}, "kelvo: unknown option ==\n"},
        {{"intent", ""}, "kelvo: unknown option \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        std::vector<std::string> line{"call", "target", "5"};
        line.insert(line.end(), c.words.begin(), c.words.end());
        RunResult result = run(manager, line);
        EXPECT_EQ(result.status, 10);
        EXPECT_EQ(result.err, c.diagnostic);
        // The output is exactly the usage text, so no "Result: " line was printed.
        EXPECT_EQ(result.out, kUsage);  // and no "Result: " line
        EXPECT_TRUE(service->calls().empty());
    }
    // The shared buffer shows that the diagnostic precedes the usage text.
    RunResult ordered = runShared(manager, {"call", "target", "5", "bogus"});
    EXPECT_EQ(ordered.out, "kelvo: unknown option bogus\n" + kUsage);
}

}  // namespace
}  // namespace kelvo::testing
