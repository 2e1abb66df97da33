// Frame headers: the layout and the checks made before a peer's sizes are trusted; and the
// socket reads under them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include "platform/ipc/Socket.h"
#include "platform/ipc/Wire.h"

namespace kelvo {
namespace {

void putWord(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(FrameHeaderTest, EncodesAndDecodesEveryField) {
    FrameHeader header;
    header.kind = FrameKind::Reply;
    header.codeOrStatus = static_cast<uint32_t>(TIMED_OUT);
    header.flags = 0x11;
    header.hostToken = 0x0102030405060708ull;
    header.target = 3;
    header.dataSize = 16;
    header.objectCount = 2;
    uint8_t bytes[FrameHeader::kSize];
    header.encode(bytes);
    EXPECT_EQ(std::memcmp(bytes, "KVF1", 4), 0);

    FrameHeader decoded;
    ASSERT_EQ(decoded.decode(bytes), OK);
    EXPECT_EQ(decoded.kind, FrameKind::Reply);
    EXPECT_EQ(static_cast<StatusCode>(decoded.codeOrStatus), TIMED_OUT);
    EXPECT_EQ(decoded.flags, 0x11u);
    EXPECT_EQ(decoded.hostToken, 0x0102030405060708ull);
    EXPECT_EQ(decoded.target, 3u);
    EXPECT_EQ(decoded.bodySize(), 24u);
}

// A numbered frame bears its call's number after the fields of any other, under a magic of
// its own, whole or fed a byte at a time; one cut short, or of a kind that is never numbered,
// is refused.
TEST(FrameHeaderTest, NumberedFramesCarryTheirCall) {
    Parcel parcel;
    parcel.writeInt32(7);
    FrameHeader header;
    header.kind = FrameKind::Reply;
    header.numbered = true;
    header.call = 0x1122334455667788ull;
    std::vector<uint8_t> frame = encodeFrame(header, parcel);
    ASSERT_EQ(frame.size(), FrameHeader::kNumberedSize + 4);
    EXPECT_EQ(std::memcmp(frame.data(), "KVF2", 4), 0);
    EXPECT_EQ(frame[40], 0x88);

    FrameHeader decoded;
    EXPECT_EQ(decoded.decode(frame.data()), BAD_MESSAGE);  // only 40 bytes said to be there
    ASSERT_EQ(decoded.decode(frame.data(), frame.size()), OK);
    EXPECT_TRUE(decoded.numbered);
    EXPECT_EQ(decoded.call, header.call);
    FrameAssembler assembler;
    for (uint8_t byte : frame) ASSERT_EQ(assembler.feed(&byte, 1), 1u);
    Parcel received;
    ASSERT_EQ(assembler.take(&decoded, &received), OK);
    EXPECT_EQ(decoded.call, header.call);
    int32_t value = 0;
    EXPECT_EQ(received.readInt32(&value), OK);
    EXPECT_EQ(value, 7);

    FrameHeader holding;
    holding.kind = FrameKind::Release;
    holding.numbered = true;
    uint8_t bytes[FrameHeader::kNumberedSize];
    holding.encode(bytes);
    EXPECT_EQ(decoded.decode(bytes, sizeof bytes), BAD_MESSAGE);
}

TEST(FrameHeaderTest, RefusesWhatCannotBeTrusted) {
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        StatusCode expected;
    };
    const Case cases[] = {
        {"magic", 0, 0x12345678, BAD_MESSAGE},
        {"unknown kind", 4, 3, BAD_MESSAGE},
        {"kind zero", 4, 0, BAD_MESSAGE},
        {"more type entries than one per 4 data bytes", 36, 5, BAD_MESSAGE},
        {"data past the parcel limit", 28, kMaxParcelBytes + 4, TOO_LARGE},
        {"largest data size", 28, 0xFFFFFFFC, TOO_LARGE},
        {"data not a multiple of 4", 28, 6, BAD_MESSAGE},
        {"more objects than data holds", 32, 3, BAD_MESSAGE},
        {"object count near the top", 32, 0xFFFFFFFF, BAD_MESSAGE},
    };
    FrameHeader good;
    good.dataSize = 16;
    good.objectCount = 2;
    for (const Case& c : cases) {
        uint8_t bytes[FrameHeader::kSize];
        good.encode(bytes);
        putWord(bytes + c.at, c.value);
        FrameHeader decoded;
        EXPECT_EQ(decoded.decode(bytes), c.expected) << c.what;
    }
}

TEST(FrameBody, CarriesTheObjectTable) {
    Parcel parcel;
    parcel.writeInt32(5);
    parcel.writeStrongBinder(nullptr);
    FrameHeader header;
    header.codeOrStatus = 9;
    std::vector<uint8_t> frame = encodeFrame(header, parcel);
    ASSERT_EQ(frame.size(), FrameHeader::kSize + 12 + 4);

    FrameHeader decoded;
    ASSERT_EQ(decoded.decode(frame.data()), OK);
    Parcel received;
    ASSERT_EQ(decodeBody(decoded, frame.data() + FrameHeader::kSize, &received), OK);
    EXPECT_EQ(received.objectOffsets(), parcel.objectOffsets());

    putWord(frame.data() + FrameHeader::kSize + 12, 0);  // the table now points at the int32
    EXPECT_EQ(decodeBody(decoded, frame.data() + FrameHeader::kSize, &received), BAD_MESSAGE);
}

// The type table goes only when asked for, and comes through both decoders; its padding must
// be zero.
TEST(FrameBody, CarriesTheTypeTableWhenAsked) {
    Parcel parcel;
    parcel.writeInt32(5);
    parcel.writeStrongBinder(nullptr);
    FrameHeader header;
    EXPECT_EQ(encodeFrame(header, parcel).size(), FrameHeader::kSize + 12 + 4);
    header.withTypes = true;
    std::vector<uint8_t> frame = encodeFrame(header, parcel);
    ASSERT_EQ(frame.size(), FrameHeader::kSize + 12 + 4 + 4);
    EXPECT_EQ(std::memcmp(frame.data() + frame.size() - 4, "\x01\x04\0\0", 4), 0);

    FrameHeader decoded;
    ASSERT_EQ(decoded.decode(frame.data()), OK);
    EXPECT_EQ(decoded.typeCount, 2u);
    Parcel received;
    ASSERT_EQ(decodeBody(decoded, frame.data() + FrameHeader::kSize, &received), OK);
    EXPECT_EQ(received.typeTable(), parcel.typeTable());
    FrameAssembler assembler;
    ASSERT_EQ(assembler.feed(frame.data(), frame.size()), frame.size());
    ASSERT_EQ(assembler.take(&decoded, &received), OK);
    EXPECT_EQ(received.typeTable(), parcel.typeTable());

    frame.back() = 1;  // padding that is not zero
    EXPECT_EQ(decodeBody(decoded, frame.data() + FrameHeader::kSize, &received), BAD_MESSAGE);
    EXPECT_EQ(received.dataSize(), 0u);
    FrameAssembler again;
    ASSERT_EQ(again.feed(frame.data(), frame.size()), frame.size());
    EXPECT_EQ(again.take(&decoded, &received), BAD_MESSAGE);
    EXPECT_EQ(received.dataSize(), 0u);
}

// The brief look before sleeping must end, and must see data, an end of stream, or nothing.
TEST(BriefPoll, SeesWhatIsThereAndGivesUpWhenNothingComes) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);

    char byte = 0;
    auto start = Clock::now();
    EXPECT_EQ(receiveBriefly(ours.get(), &byte, 1, std::chrono::microseconds(200)), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(200));

    ASSERT_EQ(::send(theirs.get(), "xz", 2, 0), 2);
    EXPECT_EQ(receiveBriefly(ours.get(), &byte, 1, std::chrono::microseconds(0)), 1);
    EXPECT_EQ(byte, 'x');

    // A reply that arrives after the brief look is still waited for, until the deadline.
    size_t got = 0;
    ASSERT_EQ(receiveSome(ours.get(), &byte, 1, &got, Clock::now() + std::chrono::seconds(1)), OK);
    EXPECT_EQ(byte, 'z');
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)!::send(theirs.get(), "y", 1, 0);
    });
    EXPECT_EQ(receiveSome(ours.get(), &byte, 1, &got, Clock::now() + std::chrono::seconds(5)), OK);
    EXPECT_EQ(byte, 'y');
    late.join();
    EXPECT_EQ(receiveSome(ours.get(), &byte, 1, &got, Clock::now() + std::chrono::milliseconds(30)),
              TIMED_OUT);

    theirs.reset();
    EXPECT_EQ(receiveBriefly(ours.get(), &byte, 1, std::chrono::seconds(1)), 0);
    EXPECT_EQ(receiveSome(ours.get(), &byte, 1, &got, Clock::now() + std::chrono::seconds(1)),
              DEAD_OBJECT);
}

// Looking before sleeping stops when the looks keep missing, is still tried now and then, and
// comes back once they find something again.
TEST(BriefPoll, LooksWhileLookingPays) {
    BriefPoll advice;
    EXPECT_TRUE(advice.due());
    int misses = 0;
    while (advice.due()) {
        advice.found(false);
        ASSERT_LT(++misses, 20);
    }
    EXPECT_GE(misses, 2);  // one miss alone does not stop it
    int looks = 0;
    for (uint32_t i = 0; i < 10 * BriefPoll::kProbeEvery; ++i) {
        if (advice.due()) {
            ++looks;
            advice.found(false);
        }
    }
    EXPECT_EQ(looks, 10);
    // Probes that find something bring the looks back, at every wait, within a few of them.
    int hits = 0;
    while (hits < 8) {
        if (!advice.due()) continue;
        advice.found(true);
        ++hits;
    }
    for (uint32_t i = 0; i < BriefPoll::kProbeEvery; ++i) EXPECT_TRUE(advice.due());
}

}  // namespace
}  // namespace kelvo
