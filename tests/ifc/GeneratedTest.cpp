// The code kelvo-ifc generates, compiled with the project's flags and run in-process: every
// value round trip, requests refused before the service's code runs, named errors with their
// messages, a callback, one-way and asynchronous calls, and the description the stub carries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "every.h"

namespace kelvo::test {
namespace {

// A reference written into a parcel reaches its object through this process's host, on the
// host's threads.
class Told : public ToldStub {
  public:
    StatusCode told(const std::string& what) override {
        std::lock_guard lock(lock_);
        heard_ += what;
        changed_.notify_all();
        return OK;
    }
    std::string heard(size_t size) {
        std::unique_lock lock(lock_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return heard_.size() >= size; });
        return heard_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::string heard_;
};

ObjectAddress addressOf(const sp<IBinder>& object) {
    ObjectAddress address;
    EXPECT_EQ(object->peerAddress(&address), OK);
    return address;
}

class Every : public EveryStub {
  public:
    Result<EveryEchoReply> echo(int32_t a, int64_t b, bool c, double d, const String16& e,
                                const std::string& f, const std::vector<uint8_t>& g,
                                const std::vector<int32_t>& h, const std::vector<std::string>& i,
                                const std::vector<bool>& j,
                                const std::vector<std::vector<uint8_t>>& k, ToldProxy t,
                                const std::vector<ToldProxy>& u) override {
        ++count;
        return {OK, {a, b, c, d, e, f, g, h, i, j, k, t, u}};
    }
    StatusCode refuse(const std::string& why) override {
        ++count;
        return raise(Error::Refused, "refused: " + why);
    }
    Result<int32_t> calls() override { return {OK, count}; }
    StatusCode tell(ToldProxy listener, const std::string& what) override {
        ++count;
        return listener.told(what);
    }
    Result<int32_t> add(int32_t x, int32_t y) override { return {OK, x + y}; }
    StatusCode poke() override {
        ++count;
        return OK;
    }
    // Sends back a duplicate of the file and a region of its own with the same bytes.
    Result<EveryCarryReply> carry(const UniqueFd& f, const SharedRegion& r,
                                  const std::vector<UniqueFd>& l) override {
        ++count;
        Result<SharedRegion> copy = SharedRegion::copyOf(r.data(), r.size());
        if (!copy.ok() || l.size() != 2) return {BAD_VALUE, {}};
        return {OK, {UniqueFd(::dup(f.get())), std::move(copy.value)}};
    }
    std::atomic<int32_t> count{0};
};

TEST(GeneratedTest, EveryValueMakesTheRoundTrip) {
    sp<Every> service = new Every;
    sp<Told> told = new Told;
    EveryProxy every(service);
    Result<EveryEchoReply> got =
        every.echo(-7, INT64_MIN, true, -1.5, String16("h\xC3\xA9"), "\xE6\xBC\xA2", {0, 255},
                   {1, -2}, {"", "b"}, {true, false, true}, {{}, {1}}, told, {told, ToldProxy()});
    ASSERT_EQ(got.status, OK);
    const EveryEchoReply& v = got.value;
    EXPECT_EQ(v.a, -7);
    EXPECT_EQ(v.b, INT64_MIN);
    EXPECT_TRUE(v.c);
    EXPECT_EQ(v.d, -1.5);
    EXPECT_EQ(v.e, String16("h\xC3\xA9"));
    EXPECT_EQ(v.f, "\xE6\xBC\xA2");
    EXPECT_EQ(v.g, (std::vector<uint8_t>{0, 255}));
    EXPECT_EQ(v.h, (std::vector<int32_t>{1, -2}));
    EXPECT_EQ(v.i, (std::vector<std::string>{"", "b"}));
    EXPECT_EQ(v.j, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(v.k, (std::vector<std::vector<uint8_t>>{{}, {1}}));
    EXPECT_EQ(addressOf(v.t.binder()), addressOf(told));
    ASSERT_EQ(v.u.size(), 2u);
    EXPECT_EQ(addressOf(v.u[0].binder()), addressOf(told));
    EXPECT_FALSE(v.u[1]);
    EXPECT_EQ(std::string(IEvery::Greeting), "h\xC3\xA9llo");
}

// A descriptor reaches the service as one of its own and comes back as another; a region's bytes
// are what were written; a region still open for writing is refused before it is sent.
TEST(GeneratedTest, DescriptorsAndRegionsMakeTheRoundTrip) {
    sp<Every> service = new Every;
    EveryProxy every(service);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    Result<SharedRegion> region = SharedRegion::copyOf(bytes, sizeof bytes);
    ASSERT_EQ(region.status, OK);
    std::vector<UniqueFd> two;
    two.emplace_back(::dup(readEnd.get()));
    two.emplace_back(::dup(readEnd.get()));
    Result<EveryCarryReply> got = every.carry(readEnd, region.value, two);
    ASSERT_EQ(got.status, OK);
    ASSERT_TRUE(got.value.f.valid());
    EXPECT_NE(got.value.f.get(), readEnd.get());
    ASSERT_EQ(::write(writeEnd.get(), "k", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(got.value.f.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'k');
    ASSERT_EQ(got.value.r.size(), sizeof bytes);
    EXPECT_EQ(std::memcmp(got.value.r.data(), bytes, sizeof bytes), 0);

    Result<SharedRegion> open = SharedRegion::create(8);
    ASSERT_EQ(open.status, OK);
    const int32_t before = service->count;
    EXPECT_EQ(every.carry(readEnd, open.value, two).status, BAD_VALUE);
    EXPECT_EQ(service->count, before);
}

// Requests as a peer of another build might send them: each refused before echo runs.
TEST(GeneratedTest, WrongOrMissingArgumentsAreRefusedBeforeTheServiceRuns) {
    sp<Every> service = new Every;
    struct Case {
        void (*write)(Parcel&);
        StatusCode status;
    } cases[] = {
        {[](Parcel& p) { p.writeInterfaceToken(String16(IEvery::kDescriptor)); }, NOT_ENOUGH_DATA},
        {[](Parcel& p) {
             p.writeInterfaceToken(String16(IEvery::kDescriptor));
             p.writeInt64(1);
         },
         BAD_TYPE},
        {[](Parcel& p) { p.writeInterfaceToken(String16("kelvo.test.IOther")); }, BAD_VALUE},
        {[](Parcel& p) { p.writeInt32(1); }, BAD_TYPE},
    };
    for (const Case& c : cases) {
        Parcel data;
        c.write(data);
        Parcel reply;
        EXPECT_EQ(service->sendTransaction(IEvery::Codes::echo, data, reply, 0), c.status);
    }
    EXPECT_EQ(service->count, 0);
    // A default fills a parameter that an older caller did not send.
    Parcel data;
    data.writeInterfaceToken(String16(IEvery::kDescriptor));
    data.writeInt32(2);
    Parcel reply;
    int32_t sum = 0;
    ASSERT_EQ(service->sendTransaction(IEvery::Codes::add, data, reply, 0), OK);
    EXPECT_EQ(reply.readInt32(&sum), OK);
    EXPECT_EQ(sum, 7);
    EXPECT_EQ(EveryProxy(service).add(2).value, 7);
}

TEST(GeneratedTest, NamedErrorsCallbacksOneWayAndAsynchronousCalls) {
    sp<Every> service = new Every;
    sp<Told> told = new Told;
    EveryProxy every(service);
    EXPECT_EQ(every.refuse("no"), SERVICE_ERROR);
    EXPECT_EQ(EveryProxy::lastError().code, static_cast<int32_t>(IEvery::Error::Refused));
    EXPECT_EQ(EveryProxy::lastError().message, "refused: no");
    EXPECT_EQ(every.tell(told, "hi"), OK);
    EXPECT_EQ(told->heard(2), "hi");
    EXPECT_EQ(every.poke(), OK);
    int32_t calls = -1;
    auto call =
        every.callsAsync([&](const Result<int32_t>& r, const ServiceError*) { calls = r.value; });
    EXPECT_EQ(call->wait(), OK);
    EXPECT_EQ(calls, 3);
    ServiceError seen;
    every.refuseAsync([&](StatusCode, const ServiceError* e) { seen = e ? *e : seen; }, "x")
        ->wait();
    EXPECT_EQ(seen.message, "refused: x");
    EXPECT_EQ(EveryProxy().calls().status, DEAD_OBJECT);
    // In-process objects do not die; a proxy says so as the object does.
    EXPECT_EQ(every.watchDeath([] {}).status, BAD_VALUE);
}

TEST(GeneratedTest, TheStubCarriesItsDescription) {
    sp<Every> service = new Every;
    Parcel reply;
    std::string description;
    ASSERT_EQ(service->sendTransaction(DESCRIPTION_QUERY_CODE, Parcel(), reply, 0), OK);
    ASSERT_EQ(reply.readUtf8String(&description), OK);
    EXPECT_EQ(description, IEvery::kDescription);
    EXPECT_EQ(description.rfind("interface kelvo.test.IEvery {\n  error Refused = 7;\n", 0), 0u);
}

}  // namespace
}  // namespace kelvo::test
