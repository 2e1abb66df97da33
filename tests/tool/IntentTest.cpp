// Tests of the intent argument: key=value words and the record they encode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call/Intent.h"
#include "tests/tool/Fakes.h"

namespace kelvo::testing {
namespace {

// The interface token that starts each expected data parcel.
constexpr const char* kDescriptor = "kelvo.ITarget";

// The record fields in the order writeRecord writes them; a null pointer means the text is absent.
struct Record {
    const char* action = nullptr;
    const char* data = nullptr;
    const char* type = nullptr;
    int32_t launchFlags = 0;
    const char* component = nullptr;
};

// Absent text is written as the int32 -1, present text as a UTF-16 string.
// WriteStringOrNull.TellsAbsentFromEmpty shows the tool's writeStringOrNull does the same.
void writeText(Parcel& parcel, const char* text) {
    if (text == nullptr) {
        parcel.writeInt32(-1);
    } else {
        parcel.writeString16(String16(text));
    }
}

void writeRecord(Parcel& parcel, const Record& record) {
    writeText(parcel, record.action);
    writeText(parcel, record.data);
    writeText(parcel, record.type);
    parcel.writeInt32(record.launchFlags);
    writeText(parcel, record.component);
    // Every record written in these tests ends with these two fixed values, 0 and then -1.
    parcel.writeInt32(0);
    parcel.writeInt32(-1);
}

TEST(WriteStringOrNull, TellsAbsentFromEmpty) {
    Parcel written;
    // Null and empty give different bytes: -1 for null, an empty string for "".
    writeStringOrNull(written, nullptr);
    writeStringOrNull(written, "");
    writeStringOrNull(written, "ab");
    Parcel expected;
    expected.writeInt32(-1);
    expected.writeString16(String16(""));
    expected.writeString16(String16("ab"));
    EXPECT_EQ(bytesOf(written), bytesOf(expected));
}

TEST(Intent, EncodesTheRecordFromKeyWords) {
    struct Case {
        std::vector<std::string> words;
        Record record;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"action=VIEW", "data=d1", "launchFlags=16", "component=a/b"},
         {.action = "VIEW", .data = "d1", .launchFlags = 16, .component = "a/b"}},
        {{"type=text/plain"}, {.type = "text/plain"}},
        {{"data=a=b"}, {.data = "a"}},
        {{"data==b"}, {.data = "b"}},
        {{"==action=A="}, {.action = "A"}},
        {{"=x"}, {}},
        {{"action=A", "i32", "5"}, {.action = "A"}},
        {{"action=A", "intent", "type=t"}, {.action = "A", .type = "t"}},
        {{"action=A", "action=B"}, {.action = "B"}},
        {{"action=A", "action"}, {}},
        {{"component=c", "component="}, {}},
        {{"launchFlags=0x10"}, {}},
        {{"launchFlags=-3"}, {.launchFlags = -3}},
        {{"launchFlags=7", "launchFlags"}, {}},
        {{"launchFlags=7", "launchFlags="}, {}},
        {{"categories=c", "Action=A", "extra=1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        sp<FakeServiceManager> manager = makeStrong<FakeServiceManager>();
        sp<FakeService> service = makeStrong<FakeService>(kDescriptor);
        manager->add("target", service);
        // The code is 1, and intent is the first argument word, so only the token and one record
        // are sent.
        std::vector<std::string> line{"call", "target", "1", "intent"};
        line.insert(line.end(), c.words.begin(), c.words.end());

        RunResult result = run(manager, line);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        std::vector<Transaction> calls = service->calls();
        ASSERT_EQ(calls.size(), 1u);
        Parcel expected;
        expected.writeInterfaceToken(String16(kDescriptor));
        writeRecord(expected, c.record);
        EXPECT_EQ(calls[0].bytes, bytesOf(expected));
        // The record adds no object entries.
        EXPECT_TRUE(calls[0].objects.empty());
    }
}

TEST(Intent, FollowsTheValuesBeforeIt) {
    sp<FakeServiceManager> manager = makeStrong<FakeServiceManager>();
    sp<FakeService> service = makeStrong<FakeService>(kDescriptor);
    manager->add("target", service);
    // Values given before intent are written first, and the record follows them.
    RunResult result =
        run(manager, {"call", "target", "1", "i32", "3", "null", "intent", "data=d"});
    EXPECT_EQ(result.status, 0);

    Parcel data = service->calls().at(0).parcel();
    String16 token;
    ASSERT_EQ(data.readInterfaceToken(&token), OK);
    int32_t word = 0;
    ASSERT_EQ(data.readInt32(&word), OK);
    EXPECT_EQ(word, 3);
    sp<IBinder> object;
    ASSERT_EQ(data.readStrongBinder(&object), OK);
    ASSERT_EQ(data.readInt32(&word), OK);
    // -1 marks the absent action, and then the data text follows.
    EXPECT_EQ(word, -1);  // no action
    EXPECT_EQ(data.readString16(), String16("d"));
    // The rest of the record: type absent (-1), launchFlags 0, component absent (-1), then the
    // fixed 0 and -1.
    for (int32_t expected : {-1, 0, -1, 0, -1}) {
        ASSERT_EQ(data.readInt32(&word), OK);
        EXPECT_EQ(word, expected);
    }
    // Nothing follows the record.
    EXPECT_EQ(data.dataAvail(), 0u);
}

}  // namespace
}  // namespace kelvo::testing
