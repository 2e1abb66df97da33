// The parts of a server that decide without sockets (who gets a place, a byte of the budget or
// a worker, and how a frame is put together from the bytes as they come), and the loop itself
// over socket pairs, with peers of several users.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/ByteOrder.h"
#include "platform/ipc/Wire.h"
#include "platform/ipc/host/HostLimits.h"
#include "platform/ipc/host/ServiceHost.h"
#include "platform/ipc/host/WorkShares.h"
#include "platform/ipc/server/Admission.h"
#include "platform/ipc/server/FrameServer.h"
#include "platform/ipc/server/MemoryBudget.h"
#include "tests/platform/RuntimeHarness.h"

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

TEST(Admission, PinnedConnectionsLeaveTheirUsersShareAndNewcomersAreNotClosedForRoom) {
    const auto t0 = Admission::TimePoint{} + 1h;
    Admission admission(8, 2);
    // Two hosts of user 1 hold names: its own clients still have both places of its share.
    for (ConnectionId id : {1, 2}) {
        admission.add(id, 1);
        admission.pin(id);
    }
    EXPECT_EQ(admission.countOf(1), 0u);
    EXPECT_TRUE(admission.decide(1).admit);
    EXPECT_FALSE(admission.decide(1).evict);
    // Out of descriptors: only a connection idle since before the accept round is closed.
    admission.add(3, 2);
    admission.setRoom(3, Room::Idle, t0 + 5s);
    ConnectionId victim = 0;
    EXPECT_FALSE(admission.victimForRoom(t0 + 5s, &victim));
    EXPECT_TRUE(admission.victimForRoom(t0 + 6s, &victim));
    EXPECT_EQ(victim, 3u);
    admission.remove(1);
    EXPECT_EQ(admission.size(), 2u);
}

TEST(Admission, PinnedConnectionsHaveAShareOfTheirOwnAndTheLastPlacesAreThePrivilegeds) {
    const auto t0 = Admission::TimePoint{} + 1h;
    Admission admission(8, 2);
    admission.setReserve(2, {0});
    // User 1's hosts: two pinned at most, however many connections it opens.
    for (ConnectionId id : {1, 2, 3}) admission.add(id, 1);
    EXPECT_TRUE(admission.mayPin(1));
    admission.pin(1);
    admission.pin(2);
    EXPECT_FALSE(admission.mayPin(3));
    EXPECT_TRUE(admission.mayPin(2));  // pinned already
    // Six places for everyone but root: users 2 and 3 take the rest of them.
    admission.add(4, 2);
    admission.add(5, 2);
    admission.add(6, 3);
    EXPECT_FALSE(admission.decide(4).admit);  // only busy connections, none to close
    admission.setRoom(6, Room::Idle, t0);
    Admission::Decision decision = admission.decide(4);
    EXPECT_TRUE(decision.admit);
    EXPECT_EQ(decision.victim, 6u);
    // Root takes the reserve without closing anybody, and pins without a share.
    EXPECT_FALSE(admission.decide(0).evict);
    admission.add(7, 0);
    admission.add(8, 0);
    admission.pin(7);
    admission.pin(8);
    EXPECT_TRUE(admission.mayPin(8));
    admission.add(9, 0);
    EXPECT_TRUE(admission.mayPin(9));
}

TEST(MemoryBudget, AUserDrawsAQuarterAndTheLastEighthIsForUsersWhoDrawNothing) {
    MemoryBudget budget(1000, 80'000);  // a user's share 20 000, the reserve 10 000
    EXPECT_EQ(budget.drawFor(900), 0u);
    EXPECT_EQ(budget.drawFor(1500), 500u);
    size_t a = 0;
    size_t b = 0;
    size_t c = 0;
    size_t d = 0;
    EXPECT_TRUE(budget.fits(1, 20'000));
    EXPECT_FALSE(budget.fits(1, 20'001));
    budget.redraw(1, &a, 20'000);
    budget.redraw(2, &b, 20'000);
    budget.redraw(3, &c, 20'000);
    EXPECT_EQ(budget.used(), 60'000u);
    // Past 70 000 only a user who draws nothing may draw, up to the whole pool.
    EXPECT_TRUE(budget.fits(4, 10'000));
    budget.redraw(4, &d, 10'000);
    EXPECT_FALSE(budget.fits(4, 1));
    EXPECT_FALSE(budget.fits(5, 10'001));
    EXPECT_TRUE(budget.fits(5, 10'000));
    // A draw that does not fit is still recorded: replies made are held whatever happens.
    budget.redraw(1, &a, 30'000);
    EXPECT_EQ(budget.usedBy(1), 30'000u);
    budget.redraw(1, &a, 0);
    EXPECT_EQ(budget.usedBy(1), 0u);
    EXPECT_EQ(budget.used(), 50'000u);
}

TEST(WorkShares, CallersOfOneObjectNeverTakeTheLastWorkerFromOthers) {
    WorkShares::Limits limits = WorkShares::forWorkers(32, 16);
    EXPECT_EQ(limits.total, 32u);
    EXPECT_EQ(limits.perObject, 16u);
    EXPECT_EQ(limits.perUser, 8u);
    EXPECT_EQ(limits.perUserOnObject, 4u);
    EXPECT_EQ(limits.reserve, 4u);
    WorkShares shares(limits);
    auto takeAll = [&shares](uid_t uid, uint32_t object) {
        size_t taken = 0;
        while (shares.take(uid, object)) ++taken;
        return taken;
    };
    // One hanging object: each user holds 4 of it, and it holds 16 at most.
    EXPECT_EQ(takeAll(1, 1), 4u);
    EXPECT_EQ(takeAll(2, 1), 4u);
    EXPECT_EQ(takeAll(3, 1), 4u);
    EXPECT_EQ(takeAll(4, 1), 4u);
    EXPECT_EQ(takeAll(5, 1), 0u);
    // Its callers still reach other objects, up to their own share.
    EXPECT_EQ(takeAll(1, 2), 4u);
    EXPECT_FALSE(shares.take(1, 3));
    // Past 28 in service, only users with nothing in service get a place.
    EXPECT_EQ(takeAll(2, 3), 4u);
    EXPECT_EQ(takeAll(3, 4), 4u);
    EXPECT_FALSE(shares.take(4, 5));  // 28 in service, and user 4 holds some
    EXPECT_TRUE(shares.take(6, 5));
    // Places given back are taken again.
    shares.give(6, 5);
    shares.give(3, 4);
    EXPECT_TRUE(shares.take(3, 5));
}

TEST(WorkShares, APlaceHeldGoesBackWhenItsHolderRunsOutOfMemory) {
    WorkShares shares(WorkShares::forWorkers(32, 16));
    for (int round = 0; round < 3; ++round) {
        try {
            std::vector<WorkShares::Place> held;
            for (WorkShares::Place place = shares.placeFor(1, 1); place;
                 place = shares.placeFor(1, 1)) {
                held.push_back(std::move(place));
            }
            EXPECT_EQ(held.size(), 4u) << round;
            throw std::bad_alloc();
        } catch (const std::bad_alloc&) {
        }
    }
}

// Whatever the process may hold, a host plans within it: connections leave it descriptors of
// its own, workers fit its threads and its address space, and requests in service stay below
// the places, so that idle connections can never lock a newcomer out.
TEST(HostLimits, AHostPlansWithinWhatItsProcessMayHold) {
    HostLimits unlimited = hostLimitsFor({});
    EXPECT_EQ(unlimited.server.maxConnections, ServiceHost::kMaxConnections);
    EXPECT_EQ(unlimited.server.maxConnectionsPerUser, ServiceHost::kMaxConnectionsPerUser);
    for (size_t descriptors : {20, 64, 100, 300, 1024, 65536}) {
        for (size_t threads : {0, 3, 20, 1000}) {
            for (size_t addressSpace : {size_t{0}, size_t{64} << 20, size_t{300} << 20}) {
                SCOPED_TRACE(std::to_string(descriptors) + " descriptors, " +
                             std::to_string(threads) + " threads, " + std::to_string(addressSpace) +
                             " bytes");
                const size_t stack = 8 << 20;
                HostLimits limits = hostLimitsFor({descriptors, threads, addressSpace, stack});
                const size_t places = limits.server.maxConnections;
                EXPECT_LE(places + 16, descriptors);
                EXPECT_LE(places, ServiceHost::kMaxConnections);
                EXPECT_GE(limits.server.maxConnectionsPerUser, 1u);
                EXPECT_LE(limits.server.maxConnectionsPerUser, places);
                EXPECT_GE(limits.workers, 1u);
                EXPECT_LT(limits.workers, places);
                if (threads >= 2) {
                    EXPECT_LE(limits.workers, threads / 2);
                }
                if (addressSpace >= 2 * stack) {
                    EXPECT_LE(limits.workers * stack, addressSpace / 2);
                }
                EXPECT_EQ(limits.work.total, limits.workers);
                // Descriptors that peers send leave the places, the reserve and what one read
                // may bring before it is looked at.
                const DescriptorLimits& sent = limits.server.descriptors;
                if (sent.files > 0) {
                    EXPECT_LE(places + sent.files + kMaxDescriptorsPerRead + 16, descriptors);
                }
                EXPECT_LE(sent.filesPerUser * 4, sent.files);
                // A user's requests in service leave it connections for other calls, once it
                // has more than one.
                EXPECT_LT(limits.work.perUser,
                          std::max<size_t>(2, limits.server.maxConnectionsPerUser));
            }
        }
    }
}

std::vector<uint8_t> header(uint32_t dataSize, uint32_t objectCount = 0, bool numbered = false) {
    FrameHeader frame;
    frame.codeOrStatus = 7;
    frame.dataSize = dataSize;
    frame.objectCount = objectCount;
    frame.numbered = numbered;
    std::vector<uint8_t> bytes(frame.headerSize());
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

// A loop over socket pairs whose handler keeps every request until the test answers it.
class Loop : public FrameServer::Handler {
  public:
    explicit Loop(ServerLimits limits) : server_(*this, limits) {}
    ~Loop() override {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // A connected peer of user uid; the server's end is taken as if accepted.
    UniqueFd connect(uid_t uid) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        EXPECT_TRUE(server_.adopt(ends[0], PeerCredentials{1, uid}));
        return UniqueFd(ends[1]);
    }
    void start() {
        thread_ = std::thread([this] { server_.run(); });
    }
    // Waits until count requests have come in all; false when they do not within wait.
    bool requests(size_t count, std::chrono::milliseconds wait = 2s) {
        std::unique_lock lock(lock_);
        return came_.wait_for(lock, wait, [&] { return requests_.size() >= count; });
    }
    // A numbered request goes back to the loop at once, and is answered later all the same.
    void answer(size_t index) {
        std::lock_guard lock(lock_);
        const RequestSource& source = requests_.at(index);
        if (!source.numbered) return server_.reply(source, OK, Parcel());
        server_.answer(source.connection, encodeReply(OK, Parcel(), false, source), 7 * 1024);
    }
    uid_t userOf(size_t index) {
        std::lock_guard lock(lock_);
        return requests_.at(index).peer.uid;
    }

    void onRequest(const RequestSource& source, const FrameHeader& header, Parcel& data) override {
        std::lock_guard lock(lock_);
        if (header.numbered) server_.detach(source);
        requests_.push_back(source);
        held_.push_back(std::move(data));  // with its descriptors, as a service would
        came_.notify_all();
    }
    void dropHeld() {
        std::lock_guard lock(lock_);
        held_.clear();
    }
    void onClosed(ConnectionId) override {}

  private:
    FrameServer server_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable came_;
    std::vector<RequestSource> requests_;
    std::vector<Parcel> held_;
};

std::vector<uint8_t> request(uint32_t dataSize, bool numbered = false) {
    std::vector<uint8_t> bytes = header(dataSize, 0, numbered);
    bytes.resize(bytes.size() + dataSize);
    return bytes;
}

TEST(FrameServerLoop, RequestsInServiceKeepTheirBytesInTheirUsersShare) {
    ServerLimits limits;
    limits.allowancePerConnection = 1024;
    limits.sharedBudget = 64 * 1024;  // 16 KiB a user
    Loop loop(limits);
    std::vector<UniqueFd> first;
    for (int i = 0; i < 3; ++i) first.push_back(loop.connect(1));
    UniqueFd second = loop.connect(2);
    loop.start();
    // Each 7 KiB request draws 6 KiB past its connection's allowance while it is in service:
    // the third of user 1 waits, and user 2 is read meanwhile.
    for (UniqueFd& peer : first) {
        std::vector<uint8_t> bytes = request(7 * 1024);
        ASSERT_EQ(sendAll(peer.get(), bytes.data(), bytes.size(), Clock::now() + 1s), OK);
    }
    ASSERT_TRUE(loop.requests(2));
    std::vector<uint8_t> bytes = request(7 * 1024);
    ASSERT_EQ(sendAll(second.get(), bytes.data(), bytes.size(), Clock::now() + 1s), OK);
    ASSERT_TRUE(loop.requests(3));
    EXPECT_EQ(loop.userOf(2), 2u);
    EXPECT_FALSE(loop.requests(4, 200ms));
    // Once an answer gives its bytes back, the waiting request is read.
    loop.answer(0);
    EXPECT_TRUE(loop.requests(4));
    EXPECT_EQ(loop.userOf(3), 1u);
}

// Numbered requests of one connection are in service at once, each drawing on its user's
// share as any request does, until it is answered; to a server that takes none, such a frame
// is malformed.
TEST(FrameServerLoop, NumberedRequestsOfOneConnectionAreInServiceAtOnceWithinTheShare) {
    ServerLimits limits;
    limits.allowancePerConnection = 1024;
    limits.sharedBudget = 64 * 1024;
    limits.numberedFrames = true;
    Loop loop(limits);
    UniqueFd peer = loop.connect(1);
    loop.start();
    std::vector<uint8_t> bytes = request(7 * 1024, true);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sendAll(peer.get(), bytes.data(), bytes.size(), Clock::now() + 1s), OK);
    }
    ASSERT_TRUE(loop.requests(2));
    EXPECT_FALSE(loop.requests(3, 200ms));
    loop.answer(1);
    EXPECT_TRUE(loop.requests(3));
    FrameHeader answer;
    Parcel reply;
    // Numbered, as the request was; a caller that sent none takes it for a malformed reply.
    ASSERT_EQ(readFrame(peer.get(), &answer, &reply, Clock::now() + 1s, true), OK);
    EXPECT_TRUE(answer.numbered);

    Loop old{ServerLimits()};
    UniqueFd oldPeer = old.connect(1);
    old.start();
    ASSERT_EQ(sendAll(oldPeer.get(), bytes.data(), bytes.size(), Clock::now() + 1s), OK);
    uint8_t byte = 0;
    EXPECT_EQ(receiveAll(oldPeer.get(), &byte, 1, Clock::now() + 1s), DEAD_OBJECT);
    EXPECT_FALSE(old.requests(1, 0ms));
}

// What peers send as descriptors counts against their user's share while the requests that
// brought them are held: past it, the frame's descriptors are closed at once and its
// connection with them, and another user is served meanwhile; nothing stays open after.
TEST(FrameServerLoop, DescriptorsBeyondAUsersShareAreClosedAndOthersAreServed) {
    const size_t open = openDescriptors();
    {
        ServerLimits limits;
        limits.descriptors.files = 8;
        limits.descriptors.filesPerUser = 4;
        Loop loop(limits);
        UniqueFd first = loop.connect(1);
        UniqueFd second = loop.connect(1);
        UniqueFd other = loop.connect(2);
        loop.start();
        auto send = [](const UniqueFd& peer, size_t count) {
            Parcel data;
            for (size_t i = 0; i < count; ++i) data.writeFileDescriptor(STDERR_FILENO);
            FrameHeader request;
            request.codeOrStatus = 7;
            return writeFrame(peer.get(), request, data, Clock::now() + 1s);
        };
        ASSERT_EQ(send(first, 3), OK);
        ASSERT_TRUE(loop.requests(1));
        ASSERT_EQ(send(second, 2), OK);  // 5 of user 1's 4
        uint8_t byte = 0;
        EXPECT_EQ(receiveAll(second.get(), &byte, 1, Clock::now() + 1s), DEAD_OBJECT);
        ASSERT_EQ(send(other, 4), OK);
        EXPECT_TRUE(loop.requests(2));
        EXPECT_EQ(loop.userOf(1), 2u);
        // Once the first request's parcel goes, its share is back.
        loop.dropHeld();
        loop.answer(0);
        FrameHeader answer;
        Parcel reply;
        ASSERT_EQ(readFrame(first.get(), &answer, &reply, Clock::now() + 1s), OK);
        ASSERT_EQ(send(first, 4), OK);
        EXPECT_TRUE(loop.requests(3));
    }
    EXPECT_TRUE(eventually([&] { return openDescriptors() == open; }));
}

}  // namespace
}  // namespace kelvo
