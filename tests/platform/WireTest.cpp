// Frame headers: the layout and the checks made before a peer's sizes are trusted; and the
// socket reads under them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "platform/ipc/Socket.h"
#include "platform/ipc/Wire.h"
#include "tests/platform/RuntimeHarness.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

// Stores the value low byte first: byte i gets bits 8i to 8i+7, so 0x12345678 is stored as 78 56
// 34 12.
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
    // An unnumbered frame starts with this four-byte magic.
    EXPECT_EQ(std::memcmp(bytes, "KVF1", 4), 0);

    FrameHeader decoded;
    ASSERT_EQ(decoded.decode(bytes), OK);
    EXPECT_EQ(decoded.kind, FrameKind::Reply);
    EXPECT_EQ(static_cast<StatusCode>(decoded.codeOrStatus), TIMED_OUT);
    EXPECT_EQ(decoded.flags, 0x11u);
    EXPECT_EQ(decoded.hostToken, 0x0102030405060708ull);
    EXPECT_EQ(decoded.target, 3u);
    // 24 is the 16 data bytes plus 4 bytes for each of the 2 objects; the object-table test below
    // has the same 4 bytes per object.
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
    // The numbered header plus the int32's 4 data bytes; the parcel has no objects, so no object
    // table is added.
    ASSERT_EQ(frame.size(), FrameHeader::kNumberedSize + 4);
    EXPECT_EQ(std::memcmp(frame.data(), "KVF2", 4), 0);
    // The call number comes right after the first 40 bytes, low byte first.
    EXPECT_EQ(frame[40], 0x88);

    FrameHeader decoded;
    // decode with no length takes only the unnumbered header's bytes, which are too few for a
    // numbered frame.
    EXPECT_EQ(decoded.decode(frame.data()), BAD_MESSAGE);  // only 40 bytes said to be there
    ASSERT_EQ(decoded.decode(frame.data(), frame.size()), OK);
    EXPECT_TRUE(decoded.numbered);
    EXPECT_EQ(decoded.call, header.call);
    FrameAssembler assembler;
    // Feeding one byte at a time checks that the assembler keeps partial headers and bodies
    // between calls; each feed must take its whole byte.
    for (uint8_t byte : frame) ASSERT_EQ(assembler.feed(&byte, 1), 1u);
    Parcel received;
    // take hands over the header and the body only once the frame is whole, and the call number
    // survives it.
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
    // A Release frame marked as numbered is refused even with its full length given.
    EXPECT_EQ(decoded.decode(bytes, sizeof bytes), BAD_MESSAGE);
}

TEST(FrameHeaderTest, RefusesWhatCannotBeTrusted) {
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        StatusCode expected;
        int lastByte = 0;  // of a region received
    };
    // Each case overwrites one 32-bit word of a valid header at the given offset. 5 type entries
    // are too many for 16 data bytes, which allow at most 4, and 3 objects do not fit where 2 do.
    // 0xFFFFFFFC is a multiple of 4, so only the size limit can refuse it.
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
    // good has 16 data bytes and 2 objects, and is encoded again for each case, so only one field
    // differs from a valid header.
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
    // 12 data bytes, an int32 and an 8-byte binder record, plus the single 4-byte object offset.
    ASSERT_EQ(frame.size(), FrameHeader::kSize + 12 + 4);

    FrameHeader decoded;
    ASSERT_EQ(decoded.decode(frame.data()), OK);
    Parcel received;
    ASSERT_EQ(decodeBody(decoded, frame.data() + FrameHeader::kSize, &received), OK);
    // The decoded parcel keeps the sender's object offsets.
    EXPECT_EQ(received.objectOffsets(), parcel.objectOffsets());

    putWord(frame.data() + FrameHeader::kSize + 12, 0);  // the table now points at the int32
    // The object table is checked against the data: an offset that lands on something other than
    // an object record fails the body.
    EXPECT_EQ(decodeBody(decoded, frame.data() + FrameHeader::kSize, &received), BAD_MESSAGE);
}

// The type table goes only when asked for, and comes through both decoders; its padding must
// be zero.
TEST(FrameBody, CarriesTheTypeTableWhenAsked) {
    Parcel parcel;
    parcel.writeInt32(5);
    parcel.writeStrongBinder(nullptr);
    FrameHeader header;
    // With withTypes unset, no type table is appended.
    EXPECT_EQ(encodeFrame(header, parcel).size(), FrameHeader::kSize + 12 + 4);
    header.withTypes = true;
    std::vector<uint8_t> frame = encodeFrame(header, parcel);
    // The type table's two one-byte entries take 4 bytes once padded.
    ASSERT_EQ(frame.size(), FrameHeader::kSize + 12 + 4 + 4);
    // The last 4 bytes are the two type entries followed by two zero padding bytes.
    EXPECT_EQ(std::memcmp(frame.data() + frame.size() - 4, "\x01\x04\0\0", 4), 0);

    FrameHeader decoded;
    ASSERT_EQ(decoded.decode(frame.data()), OK);
    // The type count is read from the header.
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
    // A body refused for its padding leaves the parcel empty rather than partly filled.
    EXPECT_EQ(received.dataSize(), 0u);
    FrameAssembler again;
    ASSERT_EQ(again.feed(frame.data(), frame.size()), frame.size());
    // The assembler makes the same padding check as decodeBody.
    EXPECT_EQ(again.take(&decoded, &received), BAD_MESSAGE);
    EXPECT_EQ(received.dataSize(), 0u);
}

// The brief look before sleeping must end, and must see data, an end of stream, or nothing.
// A frame's descriptors must be exactly those its records announce, and a region a memory file
// of the size announced that bears every seal; whatever a peer sends otherwise fails the frame
// and leaves nothing open. A region's bytes are what its writer put there.
TEST(FrameBody, DescriptorsAreThoseAnnouncedAndNoneIsLeftOpen) {
    // Three pages, the size of the region that the sealed-region cases announce.
    constexpr size_t kSize = 3 * 4096;
    // Makes a memory file of the given size, with the write, shrink, grow and seal-seal seals
    // added only when sealed is true. Setup failures show up as test failures.
    auto memoryFile = [](size_t size, bool sealed) {
        UniqueFd fd(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
        if (sealed) {
            ::fcntl(fd.get(), F_ADD_SEALS,
                    F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
        }
        return fd;
    };
    struct Case {
        const char* what;
        int records;  // 0 none, 1 a file, 2 a region
        std::function<std::vector<UniqueFd>()> sent;
        StatusCode expected;
        int lastByte = 0;  // of a region received
    };
    // Returns the read end of a pipe whose write end is already closed: a descriptor that is not a
    // memory file.
    auto pipeEnd = [] {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::close(ends[1]);
        std::vector<UniqueFd> fds;
        fds.emplace_back(ends[0]);
        return fds;
    };
    // Duplicates stderr count times: 0 gives the case where nothing is sent, and
    // kMaxDescriptorsPerRead + 1 gives more than one read takes.
    auto many = [&](size_t count) {
        std::vector<UniqueFd> fds;
        for (size_t i = 0; i < count; ++i) fds.emplace_back(::dup(STDERR_FILENO));
        return fds;
    };
    auto file = [&](size_t size, bool sealed) {
        // Holds memoryFile by reference, which is fine since both live in this test body until the
        // loop ends.
        return [=, &memoryFile] {
            std::vector<UniqueFd> fds;
            fds.push_back(memoryFile(size, sealed));
            return fds;
        };
    };
    // The region is filled with 0x5A before it is sealed, so a receiver can check a byte of it.
    Result<SharedRegion> region = SharedRegion::create(kSize);
    ASSERT_EQ(region.status, OK);
    std::memset(region.value.writable(), 0x5A, kSize);
    ASSERT_EQ(region.value.seal(), OK);
    // Sends a duplicate of the region's own descriptor, so the test keeps its own copy for the
    // later cases.
    auto itself = [&] {
        std::vector<UniqueFd> fds;
        fds.emplace_back(::dup(region.value.fd()));
        return fds;
    };
    const Case cases[] = {
        {"a file as announced", 1, pipeEnd, OK},
        {"a sealed region as announced", 2, itself, OK, 0x5A},
        {"another sealed region of its size", 2, file(kSize, true), OK},
        {"announced and not sent", 1, [&] { return many(0); }, BAD_MESSAGE},
        {"sent and not announced", 0, pipeEnd, BAD_MESSAGE},
        {"more than one read takes", 1, [&] { return many(kMaxDescriptorsPerRead + 1); },
         BAD_MESSAGE},
        {"a pipe where a region is announced", 2, pipeEnd, BAD_MESSAGE},
        {"a region without its seals", 2, file(kSize, false), BAD_MESSAGE},
        {"a region of another size", 2, file(2 * kSize, true), BAD_MESSAGE},
    };
    for (const Case& c : cases) {
        // The descriptor count taken before the case, checked again once all of the case's objects
        // are gone.
        const size_t open = openDescriptors();
        {
            int ends[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            UniqueFd sender(ends[0]);
            UniqueFd receiver(ends[1]);
            Parcel parcel;
            parcel.writeInt32(1);
            // The record only announces a descriptor. Which descriptor actually travels is chosen
            // by c.sent, separately from this number.
            if (c.records == 1) parcel.writeFileDescriptor(STDERR_FILENO);
            if (c.records == 2) parcel.writeRegion(region.value);
            FrameHeader header;
            header.kind = FrameKind::Reply;
            header.withTypes = true;
            std::vector<uint8_t> bytes = encodeFrame(header, parcel);
            std::vector<UniqueFd> sent = c.sent();
            std::vector<int> numbers;
            for (const UniqueFd& fd : sent) numbers.push_back(fd.get());
            iovec piece{bytes.data(), bytes.size()};
            ASSERT_EQ(sendWithDescriptors(sender.get(), &piece, 1, numbers.data(), numbers.size(),
                                          MSG_NOSIGNAL),
                      static_cast<ssize_t>(bytes.size()))
                << c.what;
            // The sender's copies are closed as soon as they are sent, so any descriptor still
            // open after the case belongs to the receiving side.
            sent.clear();
            FrameHeader answer;
            Parcel received;
            // The one-second deadline keeps a frame that never completes from hanging the test.
            ASSERT_EQ(readFrame(receiver.get(), &answer, &received, Clock::now() + 1s), c.expected)
                << c.what;
            if (c.expected != OK) {
                // A failed frame holds no descriptor.
                EXPECT_EQ(received.descriptorCount(), 0u) << c.what;
                continue;
            }
            EXPECT_EQ(received.descriptorCount(), 1u);
            int32_t one = 0;
            ASSERT_EQ(received.readInt32(&one), OK);
            UniqueFd taken;
            SharedRegion mapped;
            if (c.records == 1) {
                // A file record cannot be read as a region, and that failed read does not stop
                // readFileDescriptor from reading the record next.
                ASSERT_EQ(received.readRegion(&mapped), BAD_TYPE);
                ASSERT_EQ(received.readFileDescriptor(&taken), OK);
                EXPECT_TRUE(taken.valid());
                // Position 4 is the record just after the int32. Reading it again fails, because
                // the descriptor has already moved into taken.
                received.setDataPosition(4);
                EXPECT_EQ(received.readFileDescriptor(&taken), BAD_VALUE);  // handed over
            } else {
                ASSERT_EQ(received.readRegion(&mapped), OK);
                ASSERT_EQ(mapped.size(), kSize);
                EXPECT_TRUE(mapped.sealed());
                // A mapped region that is sealed offers no writable pointer.
                EXPECT_EQ(mapped.writable(), nullptr);
                // The separate memory file was only truncated to size, so its bytes read as zero,
                // matching lastByte's default.
                EXPECT_EQ(mapped.data()[kSize - 1], c.lastByte);
            }
        }
        // Every descriptor opened for the case must be closed once its scope ends.
        EXPECT_EQ(openDescriptors(), open) << c.what;
    }
}

TEST(BriefPoll, SeesWhatIsThereAndGivesUpWhenNothingComes) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);

    char byte = 0;
    auto start = Clock::now();
    // With nothing queued, the brief look waits its whole 200 µs and then fails with EAGAIN.
    EXPECT_EQ(receiveBriefly(ours.get(), &byte, 1, std::chrono::microseconds(200)), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(200));

    // Two bytes are sent, so the brief look takes the first and receiveSome finds the second
    // already there.
    ASSERT_EQ(::send(theirs.get(), "xz", 2, 0), 2);
    // A zero wait still returns data that is already queued.
    EXPECT_EQ(receiveBriefly(ours.get(), &byte, 1, std::chrono::microseconds(0)), 1);
    EXPECT_EQ(byte, 'x');

    // A reply that arrives after the brief look is still waited for, until the deadline.
    size_t got = 0;
    ASSERT_EQ(receiveSome(ours.get(), &byte, 1, &got, Clock::now() + std::chrono::seconds(1)), OK);
    EXPECT_EQ(byte, 'z');
    // The byte arrives 20 ms later, after any brief look has ended, so receiveSome must keep
    // waiting until its deadline.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)!::send(theirs.get(), "y", 1, 0);
    });
    EXPECT_EQ(receiveSome(ours.get(), &byte, 1, &got, Clock::now() + std::chrono::seconds(5)), OK);
    EXPECT_EQ(byte, 'y');
    late.join();
    // Nothing more is sent, so the 30 ms deadline passes.
    EXPECT_EQ(receiveSome(ours.get(), &byte, 1, &got, Clock::now() + std::chrono::milliseconds(30)),
              TIMED_OUT);

    // After the peer closes, the brief look sees end of stream (0), and receiveSome reports
    // DEAD_OBJECT.
    theirs.reset();
    EXPECT_EQ(receiveBriefly(ours.get(), &byte, 1, std::chrono::seconds(1)), 0);
    EXPECT_EQ(receiveSome(ours.get(), &byte, 1, &got, Clock::now() + std::chrono::seconds(1)),
              DEAD_OBJECT);
}

// Looking before sleeping stops when the looks keep missing, is still tried now and then, and
// comes back once they find something again.
TEST(BriefPoll, LooksWhileLookingPays) {
    // A fresh BriefPoll advises looking.
    BriefPoll advice;
    EXPECT_TRUE(advice.due());
    int misses = 0;
    // Counts misses until looking is no longer advised; the bound of 20 stops the test if that
    // never happens.
    while (advice.due()) {
        advice.found(false);
        ASSERT_LT(++misses, 20);
    }
    EXPECT_GE(misses, 2);  // one miss alone does not stop it
    int looks = 0;
    // While looks miss, exactly one look is advised in each kProbeEvery waits, so 10 spans give 10
    // looks.
    for (uint32_t i = 0; i < 10 * BriefPoll::kProbeEvery; ++i) {
        if (advice.due()) {
            ++looks;
            advice.found(false);
        }
    }
    EXPECT_EQ(looks, 10);
    // Probes that find something bring the looks back, at every wait, within a few of them.
    int hits = 0;
    // Only advised looks can report a hit, so the loop spins on due() until 8 hits are in.
    while (hits < 8) {
        if (!advice.due()) continue;
        advice.found(true);
        ++hits;
    }
    // After those hits, every wait is advised to look again.
    for (uint32_t i = 0; i < BriefPoll::kProbeEvery; ++i) EXPECT_TRUE(advice.due());
}

}  // namespace
}  // namespace kelvo
