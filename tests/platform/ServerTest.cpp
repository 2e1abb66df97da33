// The parts of a server that decide without sockets: who gets a place, and how a frame is
// put together from the bytes as they come.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ipc/ByteOrder.h"
#include "platform/ipc/Wire.h"
#include "platform/ipc/server/Admission.h"

namespace kelvo {
namespace {

using Room = Admission::Room;
using namespace std::chrono_literals;

TEST(Admission, MakesRoomFromIdleThenStalledConnectionsOfTheHeaviestUser) {
    const auto t0 = Admission::TimePoint{} + 1h;
    struct Step {
        const char* what;
        uid_t newcomer;
        bool admit;
        ConnectionId victim;  // 0: nobody is closed
    };
    // Four places, three for one user. Users 1 and 2 hold: 1 -> ids 1 (idle since t0+2),
    // 2 (stalled since t0), 3 (idle since t0+1); 2 -> id 4 (busy).
    auto fill = [&](Admission& admission) {
        admission.add(1, 1);
        admission.add(2, 1);
        admission.add(3, 1);
        admission.add(4, 2);
        admission.setRoom(1, Room::Idle, t0 + 2s);
        admission.setRoom(2, Room::Stalled, t0);
        admission.setRoom(3, Room::Idle, t0 + 1s);
        admission.setRoom(4, Room::Never, t0);
    };
    const std::vector<Step> steps = {
        {"a user at its own limit gives up its longest idle", 1, true, 3},
        {"a full table takes from the user with most connections", 3, true, 3},
        {"a full table takes from the heaviest even for a light user", 2, true, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Admission admission(4, 3);
        fill(admission);
        Admission::Decision decision = admission.decide(step.newcomer);
        EXPECT_EQ(decision.admit, step.admit);
        EXPECT_EQ(decision.evict, step.victim != 0);
        if (decision.evict) {
            EXPECT_EQ(decision.victim, step.victim);
        }
    }

    // Without idle connections the longest stalled goes; without either, nobody gets in.
    Admission admission(4, 3);
    fill(admission);
    admission.remove(3);
    admission.setRoom(1, Room::Never, t0);
    admission.add(5, 3);
    EXPECT_EQ(admission.decide(4).victim, 2u);
    admission.setRoom(2, Room::Never, t0);
    EXPECT_FALSE(admission.decide(4).admit);
    ConnectionId victim = 0;
    EXPECT_FALSE(admission.victimForRoom(Admission::TimePoint::max(), &victim));
    // Below the limits everyone is let in as is.
    admission.remove(5);
    Admission::Decision decision = admission.decide(7);
    EXPECT_TRUE(decision.admit);
    EXPECT_FALSE(decision.evict);
    EXPECT_EQ(admission.size(), 3u);
    EXPECT_EQ(admission.countOf(1), 2u);
}

std::vector<uint8_t> header(uint32_t dataSize, uint32_t objectCount = 0) {
    FrameHeader frame;
    frame.codeOrStatus = 7;
    frame.dataSize = dataSize;
    frame.objectCount = objectCount;
    std::vector<uint8_t> bytes(FrameHeader::kSize);
    frame.encode(bytes.data());
    return bytes;
}

TEST(FrameAssembler, HoldsOnlyWhatHasArrived) {
    FrameAssembler assembler;
    std::vector<uint8_t> head = header(kMaxParcelBytes);
    EXPECT_EQ(assembler.feed(head.data(), head.size()), head.size());
    EXPECT_TRUE(assembler.begun());
    // A megabyte announced costs nothing until it comes.
    EXPECT_EQ(assembler.held(), 0u);
    EXPECT_EQ(assembler.missing(), kMaxParcelBytes);

    std::vector<uint8_t> chunk(1000, 0xAB);
    size_t arrived = 0;
    while (!assembler.complete()) {
        size_t size = std::min(chunk.size(), assembler.missing());
        EXPECT_EQ(assembler.feed(chunk.data(), size), size);
        arrived += size;
        EXPECT_LE(assembler.held(), 2 * arrived);
        EXPECT_LE(assembler.held(), kMaxParcelBytes);
        EXPECT_EQ(assembler.heldAfter(0), assembler.held());
    }
    FrameHeader frame;
    Parcel parcel;
    ASSERT_EQ(assembler.take(&frame, &parcel), OK);
    EXPECT_EQ(frame.codeOrStatus, 7u);
    EXPECT_EQ(parcel.dataSize(), kMaxParcelBytes);
    EXPECT_FALSE(assembler.begun());
    EXPECT_EQ(assembler.held(), 0u);
}

TEST(FrameAssembler, TakesNoByteOfTheNextFrameAndRefusesWhatIsTooLarge) {
    FrameAssembler assembler(64);
    std::vector<uint8_t> stream = header(8);
    stream.insert(stream.end(), {1, 0, 0, 0, 2, 0, 0, 0});
    std::vector<uint8_t> next = header(4);
    stream.insert(stream.end(), next.begin(), next.end());
    EXPECT_EQ(assembler.feed(stream.data(), stream.size()), FrameHeader::kSize + 8);
    EXPECT_TRUE(assembler.complete());
    FrameHeader frame;
    Parcel parcel;
    ASSERT_EQ(assembler.take(&frame, &parcel), OK);
    int32_t value = 0;
    ASSERT_EQ(parcel.readInt32(&value), OK);
    EXPECT_EQ(value, 1);

    FrameAssembler small(64);
    std::vector<uint8_t> large = header(68);
    small.feed(large.data(), large.size());
    EXPECT_EQ(small.error(), TOO_LARGE);
    EXPECT_EQ(small.missing(), 0u);

    // An object table that points at no object spoils the frame, not the next one.
    FrameAssembler tables;
    std::vector<uint8_t> bad = header(8, 1);
    bad.insert(bad.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    tables.feed(bad.data(), bad.size());
    EXPECT_EQ(tables.take(&frame, &parcel), BAD_MESSAGE);
    EXPECT_FALSE(tables.begun());
}

}  // namespace
}  // namespace kelvo
