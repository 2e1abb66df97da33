// Parcel encoding, checked reads and printing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/RemoteBinder.h"
#include "platform/ipc/host/LocalBinder.h"
#include "platform/ipc/host/ServiceHost.h"

namespace kelvo {
namespace {

// Spells each byte as two lowercase hex digits, high four bits first, with no separators, so a
// whole layout can be compared as one string; a byte 0x4b becomes "4b".
std::string hex(const Parcel& parcel) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < parcel.dataSize(); ++i) {
        out += kDigits[parcel.data()[i] >> 4];
        out += kDigits[parcel.data()[i] & 0xF];
    }
    return out;
}

// Builds a received parcel from raw bytes and object offsets, with no type table. If setData
// refuses the input, EXPECT_EQ fails the calling test, and the parcel is still returned, empty.
Parcel fromBytes(const std::vector<uint8_t>& bytes, const std::vector<uint32_t>& offsets = {}) {
    Parcel parcel;
    EXPECT_EQ(parcel.setData(bytes.data(), bytes.size(), offsets.data(), offsets.size()), OK);
    return parcel;
}

// Collects the printer's text in a buffer so that a test can compare the whole dump as one string.
std::string printed(const Parcel& parcel) {
    BufferOutput out;
    parcel.print(out, 0);
    return out.text();
}

// The same bytes and object references, received without a type table.
Parcel untyped(const Parcel& parcel) {
    // Copies only the bytes and the offsets, so the result has no type table, and every read or
    // print on it must infer types from the bytes alone.
    return fromBytes(std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize()),
                     parcel.objectOffsets());
}

// Written by several tests: the layout and truncation tests write all three bytes, and the print
// test writes only the first.
const uint8_t kThreeBytes[] = {1, 2, 3};

// One of each value, in the order of the type codes, then an int32 -1.
Parcel oneOfEach() {
    // Type codes follow kReads: code n is read by kReads[n - 1]. The first nine writes therefore
    // give the table entries 1 through 9 in order.
    Parcel parcel;
    parcel.writeInt32(7);
    parcel.writeString16(String16("hi"));
    parcel.writeInterfaceToken(String16("a"));
    parcel.writeStrongBinder(nullptr);
    parcel.writeInt64(-2);
    parcel.writeBool(true);
    parcel.writeDouble(1.5);
    parcel.writeByteArray(kThreeBytes, 3);
    parcel.writeUtf8String("h\xC3\xA9");
    // An int32 -1 is also the encoding of an absent String16. The type test relies on this when it
    // tries every read on this last value.
    parcel.writeInt32(-1);
    return parcel;
}

// A read of the value at the read position into a value that is then dropped.
using Read = std::function<StatusCode(const Parcel&)>;
// Turns a member read such as readInt32 into a uniform Read. It calls the read through the member
// pointer on a default-built value, so a table of reads can be indexed by type code.
template <typename Value, typename Member>
Read dropping(Member read) {
    return [read](const Parcel& p) {
        Value value{};
        return (p.*read)(&value);
    };
}

// Every read, in the order of the type codes; each gives OK or why not, and moves on when OK.
const std::vector<Read> kReads = {
    dropping<int32_t>(&Parcel::readInt32),
    [](const Parcel& p) { return p.readString16(std::make_unique<String16>().get()); },
    dropping<String16>(&Parcel::readInterfaceToken),
    dropping<sp<IBinder>>(&Parcel::readStrongBinder),
    dropping<int64_t>(&Parcel::readInt64),
    dropping<bool>(&Parcel::readBool),
    dropping<double>(&Parcel::readDouble),
    dropping<std::vector<uint8_t>>(&Parcel::readByteArray),
    dropping<std::string>(&Parcel::readUtf8String),
};

TEST(ParcelWire, ValuesHaveTheDocumentedLayout) {
    Parcel parcel = oneOfEach();
    // The two empty strings show that an empty String16 and an empty UTF-8 string each still take
    // a length word and a padded terminator.
    parcel.writeString16(String16(""));
    parcel.writeUtf8String("");
    EXPECT_EQ(hex(parcel),
              "07000000"  // int32 7
              "02000000"
              "68006900"
              "00000000"  // "hi", terminator, padding
              "49544f4b"
              "01000000"
              "61000000"  // token marker, "a"
              "4b4f424a"
              "00000000"  // null object reference
              "feffffff"
              "ffffffff"  // int64 -2
              "01000000"  // true
              "00000000"
              "0000f83f"  // 1.5
              "03000000"
              "01020300"  // three bytes, padding
              "03000000"
              "68c3a900"  // "hé" in UTF-8, zero byte
              "ffffffff"  // int32 -1
              "00000000"
              "00000000"  // "", terminator and padding
              "00000000"
              "00000000");  // empty UTF-8, zero byte and padding
    // Only the object reference is listed. The int32 7 takes bytes 0..4, "hi" takes 4..16 and the
    // token takes 16..28, so the record starts at offset 28.
    EXPECT_EQ(parcel.objectOffsets(), std::vector<uint32_t>{28});
    // A byte per run of values of one type: the type in the low four bits, how many more
    // follow in the high four.
    EXPECT_EQ(parcel.typeTable(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 9}));
    // A run holds at most 16 values, because the high four bits count at most 15 more. So 17
    // int32s give 0xF1 for the first 16 (type 1, 15 more) and 0x01 for the last one.
    Parcel many;
    for (int i = 0; i < 17; ++i) many.writeInt32(i);
    EXPECT_EQ(many.typeTable(), (std::vector<uint8_t>{0xF1, 0x01}));
}

// Extremes of each newer value read back bit for bit, with the type table and without.
TEST(ParcelWire, NewValuesRoundTrip) {
    const int64_t kInts[] = {std::numeric_limits<int64_t>::min(), -1, int64_t{1} << 40};
    const double kDoubles[] = {-0.0, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::denorm_min(), 1.0 / 3, std::nan("")};
    const std::vector<uint8_t> kBytes[] = {{}, {0, 0xFF, 7, 0, 9}};
    const std::string kTexts[] = {"", std::string("a\0b", 3), "\xF0\x9F\x98\x80"};
    Parcel parcel;
    for (int64_t value : kInts) parcel.writeInt64(value);
    parcel.writeBool(false);
    for (double value : kDoubles) parcel.writeDouble(value);
    for (const auto& value : kBytes) parcel.writeByteArray(value.data(), value.size());
    for (const auto& value : kTexts) parcel.writeUtf8String(value);
    // The same data is read twice: once through the writer's type table and once through a copy
    // that has none. Both must give back every value.
    Parcel plain = untyped(parcel);
    for (const Parcel* p : {&parcel, &plain}) {
        int64_t i64 = 0;
        bool flag = true;
        double real = 0;
        // Each output starts at a value the read must replace, so a read that returns OK without
        // writing is caught. The flag starts true for the same reason.
        std::vector<uint8_t> bytes{42};
        std::string text = "x";
        for (int64_t value : kInts) EXPECT_TRUE(p->readInt64(&i64) == OK && i64 == value);
        EXPECT_TRUE(p->readBool(&flag) == OK && !flag);
        for (double value : kDoubles) {
            // Doubles are compared with memcmp because == would accept 0.0 for -0.0 and would
            // refuse NaN against itself. Comparing bits checks both cases.
            EXPECT_TRUE(p->readDouble(&real) == OK && std::memcmp(&real, &value, 8) == 0);
        }
        for (const auto& value : kBytes)
            EXPECT_TRUE(p->readByteArray(&bytes) == OK && bytes == value);
        for (const auto& value : kTexts)
            EXPECT_TRUE(p->readUtf8String(&text) == OK && text == value);
        // Nothing may be left after the last value, so every read consumed exactly what its write
        // produced, padding included.
        EXPECT_EQ(p->dataAvail(), 0u);
    }
}

TEST(ParcelWire, ValuesReadBackInOrder) {
    Parcel parcel;
    parcel.writeInterfaceToken(String16("kelvo.ITest"));
    parcel.writeInt32(7);
    parcel.writeString16(String16("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    parcel.writeInt32(-1);  // reads back as an absent string
    parcel.writeStrongBinder(nullptr);

    EXPECT_TRUE(parcel.checkInterfaceToken(String16("kelvo.ITest")));
    int32_t value = 0;
    ASSERT_EQ(parcel.readInt32(&value), OK);
    EXPECT_EQ(value, 7);
    String16 text;
    bool absent = true;
    ASSERT_EQ(parcel.readString16(&text, &absent), OK);
    EXPECT_FALSE(absent);
    EXPECT_EQ(text, String16("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    // The second string is the -1 marker. The read still returns OK, sets absent, and empties the
    // text that held the first string.
    ASSERT_EQ(parcel.readString16(&text, &absent), OK);
    EXPECT_TRUE(absent);
    EXPECT_EQ(text.size(), 0u);
    // The output starts non-null, so the test shows that a null reference clears it rather than
    // leaving it as it was.
    sp<IBinder> object = new RemoteBinder(ObjectAddress{"x", 1, 1});
    ASSERT_EQ(parcel.readStrongBinder(&object), OK);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(parcel.dataAvail(), 0u);
}

TEST(ParcelWire, RemoteReferenceRoundTrips) {
    ObjectAddress address{"kelvo.host.1.abc", 0x1122334455667788ull, 9};
    Parcel parcel;
    parcel.writeStrongBinder(sp<IBinder>(new RemoteBinder(address)));
    // Copies the bytes into a fresh parcel, as a receiver would, so the reference is rebuilt from
    // the record alone. A null localBinder shows it came back as a proxy, and peerAddress gives
    // back the same address.
    Parcel copy = fromBytes(std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize()),
                            parcel.objectOffsets());
    sp<IBinder> object;
    ASSERT_EQ(copy.readStrongBinder(&object), OK);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->localBinder(), nullptr);
    ObjectAddress read;
    ASSERT_EQ(object->peerAddress(&read), OK);
    EXPECT_EQ(read, address);
}

TEST(ParcelWire, InterfaceTokenMismatchLeavesPosition) {
    Parcel parcel;
    parcel.writeInterfaceToken(String16("kelvo.IOne"));
    EXPECT_FALSE(parcel.checkInterfaceToken(String16("kelvo.ITwo")));
    // A prefix of the written name is refused as well, so the whole name is compared, not just its
    // start.
    EXPECT_FALSE(parcel.checkInterfaceToken(String16("kelvo.IOn")));
    // A refused check leaves the read position at 0, so the right name can still be checked
    // afterwards.
    EXPECT_EQ(parcel.dataPosition(), 0u);
    EXPECT_TRUE(parcel.checkInterfaceToken(String16("kelvo.IOne")));

    Parcel plain;
    plain.writeString16(String16("kelvo.IOne"));  // a string alone is not a token
    EXPECT_FALSE(plain.checkInterfaceToken(String16("kelvo.IOne")));
}

TEST(ParcelReads, EveryTruncationFailsWithoutMoving) {
    Parcel whole;
    whole.writeString16(String16("hello"));
    // "hello" is a length word plus six UTF-16 units with the terminator, 16 bytes in all. Cuts at
    // 0, 4, 8 and 12 each leave it short. Cuts go in steps of 4 because setData refuses sizes that
    // are not a multiple of 4.
    for (size_t cut = 0; cut < whole.dataSize(); cut += 4) {
        Parcel part = fromBytes(std::vector<uint8_t>(whole.data(), whole.data() + cut));
        String16 text("unchanged");
        EXPECT_EQ(part.readString16(&text), NOT_ENOUGH_DATA) << cut;
        EXPECT_EQ(text, String16("unchanged"));
        EXPECT_EQ(part.dataPosition(), 0u);
        // The form that returns the string gives an empty one when the read fails.
        EXPECT_EQ(part.readString16().size(), 0u);
    }
    // Each of the newer values, cut anywhere, with the read of its own type.
    const std::vector<std::pair<int, std::function<void(Parcel&)>>> values = {
        {4, [](Parcel& p) { p.writeInt64(1); }},
        {5, [](Parcel& p) { p.writeBool(true); }},
        {6, [](Parcel& p) { p.writeDouble(2.5); }},
        {7, [](Parcel& p) { p.writeByteArray(kThreeBytes, 3); }},
        {7, [](Parcel& p) { p.writeByteArray(nullptr, 0); }},
        {8, [](Parcel& p) { p.writeUtf8String("abcd"); }},
    };
    // Each pair holds an index into kReads and a write of that type. Index 7 appears twice so that
    // an empty byte array is cut as well as a full one.
    for (const auto& [read, write] : values) {
        Parcel value;
        write(value);
        for (size_t cut = 0; cut < value.dataSize(); cut += 4) {
            Parcel part = fromBytes(std::vector<uint8_t>(value.data(), value.data() + cut));
            EXPECT_EQ(kReads[read](part), NOT_ENOUGH_DATA) << read << " cut at " << cut;
            EXPECT_EQ(part.dataPosition(), 0u);
        }
    }
    Parcel empty;
    int32_t value = 5;
    // An empty parcel fails with NOT_ENOUGH_DATA and leaves the output as it was.
    EXPECT_EQ(empty.readInt32(&value), NOT_ENOUGH_DATA);
    EXPECT_EQ(value, 5);
    sp<IBinder> object;
    EXPECT_EQ(empty.readStrongBinder(&object), NOT_ENOUGH_DATA);
}

TEST(ParcelReads, MalformedValuesAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        StatusCode expected;
        size_t read = 1;  // index into kReads: a String16 unless said
    };
    // Every case is 4 or 8 bytes, sizes setData accepts, so each refusal comes from the read
    // itself. In "length counts the padding", a length of 2 needs two units and a terminator, 6
    // bytes after the length word and 12 in all once padded, but only 8 are there.
    const std::vector<Case> cases = {
        {"length far past the end", {0xF0, 0xFF, 0xFF, 0x7F, 0x61, 0, 0, 0}, NOT_ENOUGH_DATA},
        {"largest length", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, NOT_ENOUGH_DATA},
        {"negative length", {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, BAD_VALUE},
        {"most negative length", {0, 0, 0, 0x80, 0, 0, 0, 0}, BAD_VALUE},
        {"no terminator", {1, 0, 0, 0, 0x61, 0, 0x62, 0}, BAD_VALUE},
        {"length counts the padding", {2, 0, 0, 0, 0x61, 0, 0, 0}, NOT_ENOUGH_DATA},
        {"bool of 2", {2, 0, 0, 0}, BAD_VALUE, 5},
        {"byte array of length -1", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, BAD_VALUE, 7},
        {"UTF-8 of length -5", {0xFB, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, BAD_VALUE, 8},
        {"UTF-8 without its zero byte", {3, 0, 0, 0, 'a', 'b', 'c', 'd'}, BAD_VALUE, 8},
        {"UTF-8 not well-formed", {2, 0, 0, 0, 0xC0, 0xAF, 0, 0}, BAD_VALUE, 8},
        {"UTF-8 surrogate", {3, 0, 0, 0, 0xED, 0xA0, 0x80, 0}, BAD_VALUE, 8},
    };
    for (const Case& c : cases) {
        Parcel parcel = fromBytes(c.bytes);
        EXPECT_EQ(kReads[c.read](parcel), c.expected) << c.what;
        // A refused read, whatever its cause, must leave the position where the read began.
        EXPECT_EQ(parcel.dataPosition(), 0u) << c.what;
    }
    // Text that is not UTF-8 is not written, and the failure stays.
    Parcel writes;
    // A write of ill-formed UTF-8 is refused, and the parcel keeps the error. So the following
    // writeBool fails too, and nothing at all is written.
    EXPECT_EQ(writes.writeUtf8String("\xC0\xAF"), BAD_VALUE);
    EXPECT_EQ(writes.writeBool(true), BAD_VALUE);
    EXPECT_EQ(writes.dataSize(), 0u);
}

// With a table, only the recorded type reads, and a refused read moves nothing; without one,
// the bytes read as they allow.
TEST(ParcelReads, ATypeOtherThanTheOneRecordedIsBadType) {
    Parcel parcel = oneOfEach();
    const std::vector<uint8_t>& types = parcel.typeTable();
    ASSERT_EQ(types.size(), 10u);
    // For each value, every read is tried at the same position. Only the recorded type succeeds,
    // plus the String16 read on the final int32 -1. A success is undone with setDataPosition, so
    // the next read starts where this one did.
    for (size_t value = 0; value < types.size(); ++value) {
        size_t start = parcel.dataPosition();
        for (size_t read = 0; read < kReads.size(); ++read) {
            bool own = read + 1 == types[value];
            bool absentString = value == 9 && read == 1;  // int32 -1 reads as an absent string
            EXPECT_EQ(kReads[read](parcel), own || absentString ? OK : BAD_TYPE)
                << "value " << value << ", read " << read;
            if (own || absentString) {
                EXPECT_GT(parcel.dataPosition(), start);
                parcel.setDataPosition(start);
            } else {
                EXPECT_EQ(parcel.dataPosition(), start);
            }
        }
        // The value's own read, found at its type code minus one, then moves past it for the next
        // round.
        ASSERT_EQ(kReads[types[value] - 1](parcel), OK);
    }
    // After int32 7, the string "hi" starts at 4, so position 8 falls inside it. The table records
    // no value starting there, so even an int32 read is refused.
    parcel.setDataPosition(4);  // the string begins here
    EXPECT_EQ(kReads[1](parcel), OK);
    parcel.setDataPosition(8);
    EXPECT_EQ(kReads[0](parcel), BAD_TYPE);  // within it, no value begins
    EXPECT_EQ(parcel.dataPosition(), 8u);

    // Without a table, the same word at 4 reads as a plain int32: the string's length, 2.
    Parcel plain = untyped(parcel);
    EXPECT_FALSE(plain.hasTypeTable());
    plain.setDataPosition(4);
    int32_t length = 0;
    EXPECT_EQ(plain.readInt32(&length), OK);  // the string's length word
    EXPECT_EQ(length, 2);
}

// Every way a peer's type table can disagree with the data is refused whole.
TEST(ParcelReads, MalformedTypeTablesAreRefused) {
    Parcel good;
    good.writeInterfaceToken(String16("a"));  // 0..12
    good.writeInt32(7);                       // 12..16
    good.writeStrongBinder(nullptr);          // 16..24
    good.writeString16(String16("hi"));       // 24..36
    // These bytes are used by every case whose own data is left empty.
    std::vector<uint8_t> bytes(good.data(), good.data() + good.dataSize());
    struct Case {
        const char* what;
        std::vector<uint8_t> types;
        std::vector<uint32_t> objects;
        std::vector<uint8_t> data;  // when not the parcel above
    };
    // The valid table is {3, 1, 4, 2} with the object at 16: token, int32, reference, string.
    // Against it, 0x21 means three int32s from 12, reaching into the record at 16. 0x12 means two
    // strings where only one fits. Ten entries exceed the nine words of these 36 bytes.
    const std::vector<Case> cases = {
        {"an unknown code", {3, 1, 4, 0}, {16}, {}},
        {"a code past the last", {3, 1, 4, 10}, {16}, {}},
        {"values left over", {3, 1, 4}, {16}, {}},
        {"more values than the data", {3, 1, 4, 2, 1}, {16}, {}},
        {"more entries than one per 4 bytes", std::vector<uint8_t>(10, 1), {}, {}},
        {"a token after an int where the token is", {1, 3, 1, 4, 2}, {16}, {}},
        {"an object no record is listed for", {3, 1, 4, 2}, {}, {}},
        {"a listed object not typed as one", {3, 1, 1, 1, 2}, {16}, {}},
        {"an object where the listed one is not", {3, 4, 1, 2}, {16}, {}},
        {"a run of ints over the object", {3, 0x21, 4, 2}, {16}, {}},
        {"a run longer than the data", {3, 1, 4, 0x12}, {16}, {}},
        {"a bool of 2", {6}, {}, {2, 0, 0, 0}},
        {"a string without its terminator", {2}, {}, {1, 0, 0, 0, 'a', 0, 'b', 0}},
        {"a token with an absent string",
         {3},
         {},
         {0x49, 0x54, 0x4F, 0x4B, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"UTF-8 not well-formed", {9}, {}, {1, 0, 0, 0, 0xFF, 0, 0, 0}},
        {"a byte array past the end", {8}, {}, {5, 0, 0, 0, 1, 2, 3, 4}},
    };
    // A table that disagrees in any way makes setData refuse the whole message, leaving neither
    // data nor a table behind.
    for (const Case& c : cases) {
        const std::vector<uint8_t>& data = c.data.empty() ? bytes : c.data;
        Parcel parcel;
        EXPECT_EQ(parcel.setData(data.data(), data.size(), c.objects.data(), c.objects.size(),
                                 c.types.data(), c.types.size()),
                  BAD_MESSAGE)
            << c.what;
        EXPECT_EQ(parcel.dataSize(), 0u) << c.what;
        EXPECT_TRUE(parcel.typeTable().empty()) << c.what;
    }
    // The right table is accepted and kept as given. Printing then follows it to the same text as
    // the parcel that was written.
    const std::vector<uint8_t> types = {3, 1, 4, 2};
    const uint32_t object = 16;
    Parcel parcel;
    ASSERT_EQ(parcel.setData(bytes.data(), bytes.size(), &object, 1, types.data(), types.size()),
              OK);
    EXPECT_EQ(parcel.typeTable(), types);
    EXPECT_EQ(printed(parcel), printed(good));
    // Runs may be cut anywhere: three ints as one run, or as two.
    const uint8_t ints[12] = {};
    // Twelve zero bytes hold three int32s. 0x21 says three in one run; 0x11 then 0x01 says two,
    // then one. Both read the same.
    for (const std::vector<uint8_t>& runs : {std::vector<uint8_t>{0x21}, {0x11, 0x01}}) {
        ASSERT_EQ(parcel.setData(ints, sizeof ints, nullptr, 0, runs.data(), runs.size()), OK);
        int32_t value = 1;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(parcel.readInt32(&value), OK);
    }
    // An absent string is a string.
    const uint8_t absent[] = {0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t string16 = 2;
    // The word 0xFFFFFFFF typed as code 2 is accepted as an absent String16, not refused as a
    // malformed length.
    ASSERT_EQ(parcel.setData(absent, 4, nullptr, 0, &string16, 1), OK);
    EXPECT_EQ(printed(parcel),
              "Parcel(4 bytes)\n  0000: ffffffff                             absent string");
}

TEST(ParcelReads, ReceivedDataIsCheckedWhole) {
    Parcel good;
    good.writeInt32(1);
    good.writeStrongBinder(nullptr);
    std::vector<uint8_t> bytes(good.data(), good.data() + good.dataSize());

    struct Case {
        const char* what;
        size_t size;
        std::vector<uint32_t> offsets;
        StatusCode expected;
    };
    // The good data is an int32 at 0 and a null reference record at 4..12. Offset 12 points past
    // the data, offset 0 points at the int32, size 8 cuts the record short, and a repeated offset
    // lists one record twice.
    const std::vector<Case> cases = {
        {"size not a multiple of 4", 11, {}, BAD_MESSAGE},
        {"offset past the end", 12, {12}, BAD_MESSAGE},
        {"offset not aligned", 12, {2}, BAD_MESSAGE},
        {"offset without a record", 12, {0}, BAD_MESSAGE},
        {"record cut short", 8, {4}, BAD_MESSAGE},
        {"same record twice", 12, {4, 4}, BAD_MESSAGE},
        {"valid", 12, {4}, OK},
    };
    for (const Case& c : cases) {
        Parcel parcel;
        EXPECT_EQ(parcel.setData(bytes.data(), c.size, c.offsets.data(), c.offsets.size()),
                  c.expected)
            << c.what;
        if (c.expected != OK) {
            EXPECT_EQ(parcel.dataSize(), 0u) << c.what;
        }
    }

    // kMaxParcelBytes is a multiple of 4, as the full parcel below shows by ending at exactly that
    // size. So only its size sets this buffer apart, and the answer is TOO_LARGE, not BAD_MESSAGE.
    std::vector<uint8_t> huge(kMaxParcelBytes + 4);
    Parcel parcel;
    EXPECT_EQ(parcel.setData(huge.data(), huge.size(), nullptr, 0), TOO_LARGE);
}

TEST(ParcelReads, RemoteRecordWithBadNameLengthIsRefused) {
    Parcel good;
    good.writeStrongBinder(sp<IBinder>(new RemoteBinder(ObjectAddress{"abc", 1, 2})));
    std::vector<uint8_t> bytes(good.data(), good.data() + good.dataSize());
    for (int length : {0, 5, 108, 255}) {
        // Overwrites the byte the test treats as the record's name length. None of 0, 5, 108 or
        // 255 equals the 3 bytes of "abc", and each must get the whole message refused.
        bytes[28] = static_cast<uint8_t>(length);
        Parcel parcel;
        uint32_t offset = 0;
        EXPECT_EQ(parcel.setData(bytes.data(), bytes.size(), &offset, 1), BAD_MESSAGE) << length;
    }
}

TEST(ParcelWrites, SizeLimitIsStickyAndKeepsContents) {
    Parcel parcel;
    // Half of kMaxParcelBytes in characters becomes about twice that in UTF-16 bytes, plus a
    // length word and a terminator. That is more than the limit, so nothing of the string is
    // written.
    std::string big(kMaxParcelBytes / 2, 'x');
    EXPECT_EQ(parcel.writeString16(String16(big.c_str())), TOO_LARGE);
    EXPECT_EQ(parcel.dataSize(), 0u);
    // The limit is sticky: a later small write fails the same way, and error() reports it.
    EXPECT_EQ(parcel.writeInt32(1), TOO_LARGE);
    EXPECT_EQ(parcel.dataSize(), 0u);
    EXPECT_EQ(parcel.error(), TOO_LARGE);

    Parcel huge;
    // A byte array longer than the limit is refused outright and leaves the parcel empty.
    EXPECT_EQ(huge.writeByteArray(nullptr, kMaxParcelBytes + 1), TOO_LARGE);
    EXPECT_EQ(huge.dataSize(), 0u);

    Parcel full;
    // kMaxParcelBytes / 4 int32s fill the parcel exactly. One more is refused, and the size stays
    // at the limit.
    for (size_t i = 0; i < kMaxParcelBytes / 4; ++i) ASSERT_EQ(full.writeInt32(0), OK);
    EXPECT_EQ(full.writeInt32(0), TOO_LARGE);
    EXPECT_EQ(full.dataSize(), kMaxParcelBytes);
}

// Outside any host's transaction, a local object written for a peer is published on the
// process's own host, which starts for it, and the parcel keeps it alive.
TEST(ParcelWrites, ALocalObjectTravelsFromTheProcesssOwnHost) {
    sp<LocalBinder> listener = new LocalBinder(String16("d"));
    Parcel parcel;
    // Writing the local object is what publishes it, so afterwards it has a peer address in this
    // process.
    EXPECT_EQ(parcel.writeStrongBinder(listener), OK);
    ObjectAddress address;
    ASSERT_EQ(listener->peerAddress(&address), OK);
    EXPECT_EQ(address.pid, ::getpid());
    // The parcel holds the object it wrote, which keeps the object alive while the parcel exists.
    EXPECT_EQ(parcel.heldObjects().size(), 1u);
    EXPECT_EQ(unpublish(listener), OK);
    // A second unpublish finds nothing published and gives BAD_VALUE.
    EXPECT_EQ(unpublish(listener), BAD_VALUE);
}

TEST(ParcelWrites, AppendKeepsObjectReferences) {
    Parcel first;
    first.writeInt32(1);
    first.writeStrongBinder(nullptr);
    Parcel copy;
    copy.writeInt32(0);
    // Appending shifts first's record offset from 4 to 8, past copy's leading int32.
    copy.appendFrom(first);
    EXPECT_EQ(hex(copy),
              "00000000"
              "01000000"
              "4b4f424a"
              "00000000");
    EXPECT_EQ(copy.objectOffsets(), std::vector<uint32_t>{8});

    // A parcel appended to itself doubles, references included.
    first.appendFrom(first);
    EXPECT_EQ(hex(first), "010000004b4f424a00000000010000004b4f424a00000000");
    EXPECT_EQ(first.objectOffsets(), (std::vector<uint32_t>{4, 16}));
    EXPECT_EQ(first.typeTable(), (std::vector<uint8_t>{1, 4, 1, 4}));
    // Values of unknown types make the whole parcel's unknown.
    copy.appendFrom(untyped(first));
    EXPECT_FALSE(copy.hasTypeTable());
    EXPECT_TRUE(copy.typeTable().empty());
    copy.writeInt32(1);
    EXPECT_TRUE(copy.typeTable().empty());
}

// Answers code 1 with a reply it then fails, code 2 with more than a parcel holds.
class Failing : public LocalBinder {
  public:
    Failing() : LocalBinder(String16("kelvo.test.IFailing")) {}

  protected:
    StatusCode onTransaction(uint32_t code, const Parcel&, Parcel& reply, uint32_t) override {
        // Writes something first, so the tests can show that a failed transaction leaves the reply
        // emptied.
        reply.writeInt32(1);
        if (code == 1) return FAILED_TRANSACTION;
        // Keeps writing until the size limit refuses. The method then returns OK, yet the caller
        // must still see TOO_LARGE, because the reply could not be written whole.
        while (reply.writeInt32(2) == OK) {
        }
        return OK;
    }
};

TEST(LocalObjects, AFailedTransactionLeavesAnEmptyReply) {
    sp<IBinder> failing = new Failing();
    // The reply is reused across calls. Each read below finds the latest answer at its start.
    Parcel reply;
    EXPECT_EQ(failing->sendTransaction(1, Parcel(), reply, 0), FAILED_TRANSACTION);
    EXPECT_EQ(reply.dataSize(), 0u);
    // A reply that could not be written whole fails the transaction.
    EXPECT_EQ(failing->sendTransaction(2, Parcel(), reply, 0), TOO_LARGE);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(failing->sendTransaction(DESCRIPTOR_QUERY_CODE, Parcel(), reply, 0), OK);
    EXPECT_EQ(reply.readString16(), String16("kelvo.test.IFailing"));
    // A service written by hand has no description, and one that carries it answers with it.
    std::string description;
    EXPECT_EQ(failing->sendTransaction(DESCRIPTION_QUERY_CODE, Parcel(), reply, 0), OK);
    EXPECT_EQ(reply.readUtf8String(&description), OK);
    // Without a description set, the query answers with the text "none".
    EXPECT_EQ(description, "none");
    failing->localBinder()->setInterfaceDescription("interface kelvo.test.IFailing {\n}\n");
    EXPECT_EQ(failing->sendTransaction(DESCRIPTION_QUERY_CODE, Parcel(), reply, 0), OK);
    EXPECT_EQ(reply.readUtf8String(&description), OK);
    EXPECT_EQ(description, "interface kelvo.test.IFailing {\n}\n");
}

TEST(ParcelPrint, ShowsEveryByteAndReadableText) {
    EXPECT_EQ(printed(Parcel()), "Parcel(empty)");

    Parcel parcel;
    parcel.writeInterfaceToken(String16("kelvo.IEcho"));
    parcel.writeInt32(7);
    parcel.writeString16(String16("hello"));
    parcel.writeStrongBinder(nullptr);
    // The token takes 4 bytes for its marker, 4 for its length and 24 for "kelvo.IEcho" with its
    // terminator, ending at 0x20. The int32 ends at 0x24, "hello" at 0x34 and the null reference
    // at 0x3c: 60 bytes. Rows hold up to four words, and a value's later rows carry no text.
    EXPECT_EQ(printed(parcel),
              "Parcel(60 bytes, 1 object reference)\n"
              "  0000: 49544f4b                             interface token\n"
              "  0004: 0b000000 6b006500 6c007600 6f002e00  \"kelvo.IEcho\"\n"
              "  0014: 49004500 63006800 6f000000\n"
              "  0020: 07000000                             7\n"
              "  0024: 05000000 68006500 6c006c00 6f000000  \"hello\"\n"
              "  0034: 4b4f424a 00000000                    null object reference");
}

// Each parcel printed as written, with its type table, and as received from a peer that sends
// none: the bytes are the same, the reading is a guess, and the first line says so.
TEST(ParcelPrint, ReadsTheTypeTableAndInfersOnlyWithoutOne) {
    struct Case {
        const char* what;
        std::function<void(Parcel&)> write;
        std::string typed;
        std::string inferred;  // not checked when empty
    };
    // Without a table, the printer may take a length word and the words after it as a string. So 1
    // then 104 shows as a one-unit string, and 2, 6619240, 0 as a two-unit string, while an empty
    // string's two zero words show as two zeros.
    const std::vector<Case> cases = {
        {"i32 1 i32 104",
         [](Parcel& p) {
             p.writeInt32(1);
             p.writeInt32(104);
         },
         "Parcel(8 bytes)\n"
         "  0000: 01000000                             1\n"
         "  0004: 68000000                             104",
         "Parcel(8 bytes, types inferred)\n"
         "  0000: 01000000 68000000                    \"h\""},
        {"i32 2 i32 6619240 i32 0",
         [](Parcel& p) {
             p.writeInt32(2);
             p.writeInt32(6619240);
             p.writeInt32(0);
         },
         "Parcel(12 bytes)\n"
         "  0000: 02000000                             2\n"
         "  0004: 68006500                             6619240\n"
         "  0008: 00000000                             0",
         "Parcel(12 bytes, types inferred)\n"
         "  0000: 02000000 68006500 00000000           \"he\""},
        {"a string of one character", [](Parcel& p) { p.writeString16(String16("h")); },
         "Parcel(8 bytes)\n"
         "  0000: 01000000 68000000                    \"h\"",
         "Parcel(8 bytes, types inferred)\n"
         "  0000: 01000000 68000000                    \"h\""},
        {"an empty string", [](Parcel& p) { p.writeString16(String16("")); },
         "Parcel(8 bytes)\n"
         "  0000: 00000000 00000000                    \"\"",
         "Parcel(8 bytes, types inferred)\n"
         "  0000: 00000000                             0\n"
         "  0004: 00000000                             0"},
        {"the newer values",
         [](Parcel& p) {
             p.writeInt64(-2);
             p.writeBool(true);
             p.writeDouble(1.0 / 3);
             p.writeDouble(0.1);
             p.writeByteArray(kThreeBytes, 1);
             p.writeUtf8String("h\xC3\xA9\n");
         },
         "Parcel(48 bytes)\n"
         "  0000: feffffff ffffffff                    int64 -2\n"
         "  0008: 01000000                             bool true\n"
         "  000c: 55555555 5555d53f                    double 0.33333333333333331\n"
         "  0014: 9a999999 9999b93f                    double 0.1\n"
         "  001c: 01000000 01000000                    byte array, 1 byte\n"
         "  0024: 04000000 68c3a90a 00000000           utf8 \"h\xC3\xA9\\u000A\"",
         ""},
    };
    // Each case prints the typed parcel, then, when an inferred text is given, the same bytes with
    // no table.
    for (const Case& c : cases) {
        Parcel parcel;
        c.write(parcel);
        EXPECT_EQ(printed(parcel), c.typed) << c.what;
        if (!c.inferred.empty()) {
            EXPECT_EQ(printed(untyped(parcel)), c.inferred) << c.what;
        }
    }
}

TEST(ParcelPrint, TextThatWouldActOnTheTerminalIsEscaped) {
    struct Case {
        std::u16string text;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {u"a\nb\x1b[2J", R"("a\u000Ab\u001B[2J")"},
        {u"x\x7f\x85\x9f", R"("x\u007F\u0085\u009F")"},
        {u"ab\u202e\u2066\u2069cd", R"("ab\u202E\u2066\u2069cd")"},
        {u"q\"\\", R"("q\"\\")"},
        // Separators and invisible format characters, a tag past U+FFFF as its two units;
        // other text past ASCII shows as itself.
        {u"caf\xe9 \x2028\x2029", "\"caf\xc3\xa9 \\u2028\\u2029\""},
        {u"a\u200b\u200e\u200f\u061c\ufeffb", R"("a\u200B\u200E\u200F\u061C\uFEFFb")"},
        {u"x\U000E0041y", R"("x\uDB40\uDC41y")"},
    };
    for (const Case& c : cases) {
        Parcel parcel;
        parcel.writeString16(String16(c.text.data(), c.text.size()));
        std::string text = printed(parcel);
        // The escaped text must appear after the two spaces that set a value's text apart from its
        // hex words.
        EXPECT_NE(text.find(std::string("  ") + c.shown), std::string::npos) << text;
        // No escape byte may reach the printed text in any case, so printing a parcel cannot act
        // on a terminal.
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
    // Units that only act on the display do not make a string of two plain numbers.
    Parcel numbers;
    numbers.writeInt32(1);
    numbers.writeInt32(10);
    // Typed as two int32s, 1 and 10 print as numbers, although 10 is a line-feed unit and the pair
    // could be read as a one-unit string.
    EXPECT_EQ(printed(numbers),
              "Parcel(8 bytes)\n"
              "  0000: 01000000                             1\n"
              "  0004: 0a000000                             10");
}

TEST(ParcelPrint, MalformedContentStillPrintsEveryWord) {
    // A length near the int32 maximum with only 4 bytes after it cannot be a string. With no
    // table, the printer shows each word as an int32 instead of stopping.
    Parcel parcel = fromBytes({0xF0, 0xFF, 0xFF, 0x7F, 0x41, 0, 0, 0});
    EXPECT_EQ(printed(parcel),
              "Parcel(8 bytes, types inferred)\n"
              "  0000: f0ffff7f                             2147483632\n"
              "  0004: 41000000                             65");
}

}  // namespace
}  // namespace kelvo
