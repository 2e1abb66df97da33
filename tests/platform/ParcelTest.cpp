// Parcel encoding, checked reads and printing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ipc/LocalBinder.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/RemoteBinder.h"

namespace kelvo {
namespace {

std::string hex(const Parcel& parcel) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < parcel.dataSize(); ++i) {
        out += kDigits[parcel.data()[i] >> 4];
        out += kDigits[parcel.data()[i] & 0xF];
    }
    return out;
}

Parcel fromBytes(const std::vector<uint8_t>& bytes, const std::vector<uint32_t>& offsets = {}) {
    Parcel parcel;
    EXPECT_EQ(parcel.setData(bytes.data(), bytes.size(), offsets.data(), offsets.size()), OK);
    return parcel;
}

std::string printed(const Parcel& parcel) {
    BufferOutput out;
    parcel.print(out, 0);
    return out.text();
}

TEST(ParcelWire, ValuesHaveTheDocumentedLayout) {
    Parcel parcel;
    parcel.writeInt32(-2);
    parcel.writeString16(String16("hi"));
    parcel.writeString16(String16(""));
    parcel.writeInterfaceToken(String16("a"));
    parcel.writeStrongBinder(nullptr);
    EXPECT_EQ(hex(parcel),
              "feffffff"  // int32 -2
              "02000000"
              "68006900"
              "00000000"  // "hi", terminator, padding
              "00000000"
              "00000000"  // "", terminator and padding
              "49544f4b"
              "01000000"
              "61000000"  // token marker, "a"
              "4b4f424a"
              "00000000");  // null object reference
    EXPECT_EQ(parcel.objectOffsets(), std::vector<uint32_t>{36});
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
    ASSERT_EQ(parcel.readString16(&text, &absent), OK);
    EXPECT_TRUE(absent);
    EXPECT_EQ(text.size(), 0u);
    sp<IBinder> object = new RemoteBinder(ObjectAddress{"x", 1, 1});
    ASSERT_EQ(parcel.readStrongBinder(&object), OK);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(parcel.dataAvail(), 0u);
}

TEST(ParcelWire, RemoteReferenceRoundTrips) {
    ObjectAddress address{"kelvo.host.1.abc", 0x1122334455667788ull, 9};
    Parcel parcel;
    parcel.writeStrongBinder(sp<IBinder>(new RemoteBinder(address)));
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
    EXPECT_FALSE(parcel.checkInterfaceToken(String16("kelvo.IOn")));
    EXPECT_EQ(parcel.dataPosition(), 0u);
    EXPECT_TRUE(parcel.checkInterfaceToken(String16("kelvo.IOne")));

    Parcel plain;
    plain.writeString16(String16("kelvo.IOne"));  // a string alone is not a token
    EXPECT_FALSE(plain.checkInterfaceToken(String16("kelvo.IOne")));
}

TEST(ParcelReads, EveryTruncationFailsWithoutMoving) {
    Parcel whole;
    whole.writeString16(String16("hello"));
    for (size_t cut = 0; cut < whole.dataSize(); cut += 4) {
        Parcel part = fromBytes(std::vector<uint8_t>(whole.data(), whole.data() + cut));
        String16 text("unchanged");
        EXPECT_EQ(part.readString16(&text), NOT_ENOUGH_DATA) << cut;
        EXPECT_EQ(text, String16("unchanged"));
        EXPECT_EQ(part.dataPosition(), 0u);
        EXPECT_EQ(part.readString16().size(), 0u);
    }
    Parcel empty;
    int32_t value = 5;
    EXPECT_EQ(empty.readInt32(&value), NOT_ENOUGH_DATA);
    EXPECT_EQ(value, 5);
    sp<IBinder> object;
    EXPECT_EQ(empty.readStrongBinder(&object), NOT_ENOUGH_DATA);
}

TEST(ParcelReads, MalformedStringsAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        StatusCode expected;
    };
    const std::vector<Case> cases = {
        {"length far past the end", {0xF0, 0xFF, 0xFF, 0x7F, 0x61, 0, 0, 0}, NOT_ENOUGH_DATA},
        {"largest length", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, NOT_ENOUGH_DATA},
        {"negative length", {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, BAD_VALUE},
        {"most negative length", {0, 0, 0, 0x80, 0, 0, 0, 0}, BAD_VALUE},
        {"no terminator", {1, 0, 0, 0, 0x61, 0, 0x62, 0}, BAD_VALUE},
        {"length counts the padding", {2, 0, 0, 0, 0x61, 0, 0, 0}, NOT_ENOUGH_DATA},
    };
    for (const Case& c : cases) {
        Parcel parcel = fromBytes(c.bytes);
        String16 text;
        EXPECT_EQ(parcel.readString16(&text), c.expected) << c.what;
        EXPECT_EQ(parcel.dataPosition(), 0u) << c.what;
    }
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

    std::vector<uint8_t> huge(kMaxParcelBytes + 4);
    Parcel parcel;
    EXPECT_EQ(parcel.setData(huge.data(), huge.size(), nullptr, 0), TOO_LARGE);
}

TEST(ParcelReads, RemoteRecordWithBadNameLengthIsRefused) {
    Parcel good;
    good.writeStrongBinder(sp<IBinder>(new RemoteBinder(ObjectAddress{"abc", 1, 2})));
    std::vector<uint8_t> bytes(good.data(), good.data() + good.dataSize());
    for (int length : {0, 5, 108, 255}) {
        bytes[28] = static_cast<uint8_t>(length);
        Parcel parcel;
        uint32_t offset = 0;
        EXPECT_EQ(parcel.setData(bytes.data(), bytes.size(), &offset, 1), BAD_MESSAGE) << length;
    }
}

TEST(ParcelWrites, SizeLimitIsStickyAndKeepsContents) {
    Parcel parcel;
    std::string big(kMaxParcelBytes / 2, 'x');
    EXPECT_EQ(parcel.writeString16(String16(big.c_str())), TOO_LARGE);
    EXPECT_EQ(parcel.dataSize(), 0u);
    EXPECT_EQ(parcel.writeInt32(1), TOO_LARGE);
    EXPECT_EQ(parcel.dataSize(), 0u);
    EXPECT_EQ(parcel.error(), TOO_LARGE);

    Parcel full;
    for (size_t i = 0; i < kMaxParcelBytes / 4; ++i) ASSERT_EQ(full.writeInt32(0), OK);
    EXPECT_EQ(full.writeInt32(0), TOO_LARGE);
    EXPECT_EQ(full.dataSize(), kMaxParcelBytes);
}

TEST(ParcelWrites, UnpublishedLocalObjectCannotTravel) {
    Parcel parcel;
    EXPECT_EQ(parcel.writeStrongBinder(sp<IBinder>(new LocalBinder(String16("d")))), BAD_VALUE);
    EXPECT_EQ(parcel.dataSize(), 0u);
    EXPECT_EQ(parcel.error(), BAD_VALUE);
}

TEST(ParcelWrites, AppendKeepsObjectReferences) {
    Parcel first;
    first.writeInt32(1);
    first.writeStrongBinder(nullptr);
    Parcel copy;
    copy.writeInt32(0);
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
}

// Answers code 1 with a reply it then fails, code 2 with more than a parcel holds.
class Failing : public LocalBinder {
  public:
    Failing() : LocalBinder(String16("kelvo.test.IFailing")) {}

  protected:
    StatusCode onTransaction(uint32_t code, const Parcel&, Parcel& reply, uint32_t) override {
        reply.writeInt32(1);
        if (code == 1) return FAILED_TRANSACTION;
        while (reply.writeInt32(2) == OK) {
        }
        return OK;
    }
};

TEST(LocalObjects, AFailedTransactionLeavesAnEmptyReply) {
    sp<IBinder> failing = new Failing();
    Parcel reply;
    EXPECT_EQ(failing->sendTransaction(1, Parcel(), reply, 0), FAILED_TRANSACTION);
    EXPECT_EQ(reply.dataSize(), 0u);
    // A reply that could not be written whole fails the transaction.
    EXPECT_EQ(failing->sendTransaction(2, Parcel(), reply, 0), TOO_LARGE);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(failing->sendTransaction(DESCRIPTOR_QUERY_CODE, Parcel(), reply, 0), OK);
    EXPECT_EQ(reply.readString16(), String16("kelvo.test.IFailing"));
}

TEST(ParcelPrint, ShowsEveryByteAndReadableText) {
    EXPECT_EQ(printed(Parcel()), "Parcel(empty)");

    Parcel parcel;
    parcel.writeInterfaceToken(String16("kelvo.IEcho"));
    parcel.writeInt32(7);
    parcel.writeString16(String16("hello"));
    parcel.writeStrongBinder(nullptr);
    EXPECT_EQ(printed(parcel),
              "Parcel(60 bytes, 1 object reference)\n"
              "  0000: 49544f4b                             interface token\n"
              "  0004: 0b000000 6b006500 6c007600 6f002e00  \"kelvo.IEcho\"\n"
              "  0014: 49004500 63006800 6f000000\n"
              "  0020: 07000000                             7\n"
              "  0024: 05000000 68006500 6c006c00 6f000000  \"hello\"\n"
              "  0034: 4b4f424a 00000000                    null object reference");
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
        {u"caf\xe9 \x2028", "\"caf\xc3\xa9 \xe2\x80\xa8\""},
    };
    for (const Case& c : cases) {
        Parcel parcel;
        parcel.writeString16(String16(c.text.data(), c.text.size()));
        std::string text = printed(parcel);
        EXPECT_NE(text.find(std::string("  ") + c.shown), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
    // Units that only act on the display do not make a string of two plain numbers.
    Parcel numbers;
    numbers.writeInt32(1);
    numbers.writeInt32(10);
    EXPECT_EQ(printed(numbers),
              "Parcel(8 bytes)\n"
              "  0000: 01000000                             1\n"
              "  0004: 0a000000                             10");
}

TEST(ParcelPrint, MalformedContentStillPrintsEveryWord) {
    Parcel parcel = fromBytes({0xF0, 0xFF, 0xFF, 0x7F, 0x41, 0, 0, 0});
    EXPECT_EQ(printed(parcel),
              "Parcel(8 bytes, types inferred)\n"
              "  0000: f0ffff7f                             2147483632\n"
              "  0004: 41000000                             65");
}

}  // namespace
}  // namespace kelvo
