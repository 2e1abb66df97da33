// A host's handling of a connection's bytes, as its server and workers do it without the
// sockets: the bytes are cut into frames, every transaction frame is dispatched through the
// host's object table under a serving context, and the answer is encoded as the server encodes
// it. Every answer must decode as a reply frame, numbered with the request's call when the
// request was numbered, a failed one with an empty parcel; a frame
// with another host's token or an object number the table does not have gets DEAD_OBJECT; an
// echo gives back exactly what it got; a descriptor query gives exactly the descriptor; a
// reference handed out names an object of this table. Frames that hold and let go of objects
// are checked against a plain model of who holds what: an acquire of an object the table has
// succeeds, of any other fails with DEAD_OBJECT; an object nothing holds any more leaves the
// table (but those the program published); a connection that ends holds nothing.
//
// Objects: 1 echoes, 2 fails after writing, 3 writes a reply too large for a parcel, 4 hands
// out a reference to an object of its own (a fresh one for an odd code, always the same one
// for an even code), and every object 4 hands out echoes.
//
// Input: a sequence of steps. Each step is a 16-bit length then that many bytes for the
// connection. A step with length 0xFFFF ends the connection and starts a new one.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/Wire.h"
#include "platform/ipc/host/LocalBinder.h"
#include "platform/ipc/host/ObjectTable.h"
#include "platform/ipc/host/ServingContext.h"
#include "platform/ipc/server/FrameServer.h"

namespace {

constexpr uint64_t kToken = 0x00000000DEADBEEF;

class Echo : public kelvo::LocalBinder {
  public:
    explicit Echo(const char* descriptor) : LocalBinder(kelvo::String16(descriptor)) {}

  protected:
    kelvo::StatusCode onTransaction(uint32_t, const kelvo::Parcel& data, kelvo::Parcel& reply,
                                    uint32_t) override {
        return reply.appendFrom(data);
    }
};

class Failing : public kelvo::LocalBinder {
  public:
    Failing() : LocalBinder(kelvo::String16("kelvo.fuzz.IFailing")) {}

  protected:
    kelvo::StatusCode onTransaction(uint32_t code, const kelvo::Parcel&, kelvo::Parcel& reply,
                                    uint32_t) override {
        // Something in the reply that must never reach the caller.
        reply.writeInt32(static_cast<int32_t>(code));
        reply.writeString16(kelvo::String16("left behind"));
        return code % 2 == 0 ? kelvo::FAILED_TRANSACTION : kelvo::BAD_VALUE;
    }
};

class TooLarge : public kelvo::LocalBinder {
  public:
    TooLarge() : LocalBinder(kelvo::String16("kelvo.fuzz.ITooLarge")) {}

  protected:
    kelvo::StatusCode onTransaction(uint32_t, const kelvo::Parcel&, kelvo::Parcel& reply,
                                    uint32_t) override {
        // Something that fits, then a string that takes the parcel past its limit. The status
        // returned is OK; the reply's own error must turn the transaction into a failure.
        static const std::u16string kUnits(kelvo::kMaxParcelBytes / 2, u'x');
        static const kelvo::String16 kTooLong(kUnits.data(), kUnits.size());
        reply.writeInt32(1);
        reply.writeString16(kTooLong);
        reply.writeInt32(2);
        return kelvo::OK;
    }
};

class Referrer : public kelvo::LocalBinder {
  public:
    Referrer() : LocalBinder(kelvo::String16("kelvo.fuzz.IReferrer")) {}

    kelvo::sp<Echo> shared = new Echo("kelvo.fuzz.IChild");

  protected:
    kelvo::StatusCode onTransaction(uint32_t code, const kelvo::Parcel&, kelvo::Parcel& reply,
                                    uint32_t) override {
        kelvo::sp<Echo> child =
            code % 2 == 1 ? kelvo::sp<Echo>(new Echo("kelvo.fuzz.IChild")) : shared;
        return reply.writeStrongBinder(child);
    }
};

struct Host {
    Host()
        : table(kelvo::hostSocketName(::getpid(), kToken), kToken),
          echo(new Echo("kelvo.fuzz.IEcho")),
          failing(new Failing),
          tooLarge(new TooLarge),
          referrer(new Referrer) {
        FUZZ_CHECK(table.publish(echo) == kelvo::OK);
        FUZZ_CHECK(table.publish(failing) == kelvo::OK);
        FUZZ_CHECK(table.publish(tooLarge) == kelvo::OK);
        FUZZ_CHECK(table.publish(referrer) == kelvo::OK);
    }
    size_t objectCount() { return table.size(); }
    // What the table should hold: the four published, and what a connection holds or a
    // reference still names (the referrer's shared child, while it has a number).
    std::set<uint32_t> live{1, 2, 3, 4};
    std::map<kelvo::ConnectionId, std::set<uint32_t>> held;
    uint32_t sharedId = 0;

    kelvo::ObjectTable table;
    kelvo::sp<Echo> echo;
    kelvo::sp<Failing> failing;
    kelvo::sp<TooLarge> tooLarge;
    kelvo::sp<Referrer> referrer;
};

bool sameParcel(const kelvo::Parcel& a, const kelvo::Parcel& b) {
    return a.dataSize() == b.dataSize() &&
           (a.dataSize() == 0 || std::memcmp(a.data(), b.data(), a.dataSize()) == 0) &&
           a.objectOffsets() == b.objectOffsets();
}

// Encodes the answer as the host's server does, with its type table when the request asked for
// one, reads it back as a caller would, and returns the status and parcel the caller gets.
kelvo::StatusCode replyAsSent(kelvo::StatusCode status, const kelvo::Parcel& reply,
                              const kelvo::FrameHeader& request, kelvo::Parcel* received) {
    kelvo::RequestSource source;
    source.numbered = request.numbered;
    source.call = request.call;
    // A numbered reply goes as bytes of its own, for the loop to send; another from its parcel.
    std::vector<uint8_t> frame =
        request.numbered ? *kelvo::encodeReply(status, reply, request.wantsTypes(), source)
                         : kelvo::replyFrameFor(status, reply, request.wantsTypes()).rest();
    if (status == kelvo::OK && reply.error() != kelvo::OK) status = reply.error();

    FUZZ_CHECK(frame.size() >= kelvo::FrameHeader::kSize);
    kelvo::FrameHeader answer;
    FUZZ_CHECK(answer.decode(frame.data(), frame.size()) == kelvo::OK);
    FUZZ_CHECK(answer.kind == kelvo::FrameKind::Reply);
    FUZZ_CHECK(answer.numbered == request.numbered && answer.call == request.call);
    FUZZ_CHECK(frame.size() == answer.headerSize() + answer.bodySize());
    FUZZ_CHECK(kelvo::decodeBody(answer, frame.data() + answer.headerSize(), received) ==
               kelvo::OK);
    auto answered = static_cast<kelvo::StatusCode>(answer.codeOrStatus);
    FUZZ_CHECK(answered == status);
    if (answered != kelvo::OK) FUZZ_CHECK(received->dataSize() == 0);
    if (answered == kelvo::OK) FUZZ_CHECK(sameParcel(*received, reply));
    return answered;
}

void checkDescriptor(const kelvo::Parcel& reply, const kelvo::String16& descriptor) {
    kelvo::String16 text;
    FUZZ_CHECK(reply.readString16(&text) == kelvo::OK);
    FUZZ_CHECK(text == descriptor);
    FUZZ_CHECK(reply.dataAvail() == 0);
    FUZZ_CHECK(reply.objectOffsets().empty());
}

void serve(Host& host, const kelvo::FrameHeader& request, const kelvo::Parcel& data) {
    std::atomic<bool> stopping{false};
    kelvo::ServingContext context{kelvo::Caller{1000, 1000}, -1, &stopping, &host.table};
    size_t objectsBefore = host.objectCount();
    kelvo::StatusCode status;
    kelvo::Parcel reply;
    {
        kelvo::ScopedServing serving(context);
        kelvo::sp<kelvo::LocalBinder> object = host.table.find(request);
        status = object == nullptr
                     ? kelvo::DEAD_OBJECT
                     : object->sendTransaction(request.codeOrStatus, data, reply,
                                               request.flags & ~kelvo::FrameHeader::kRuntimeFlags);
    }
    FUZZ_CHECK(kelvo::currentServing() == nullptr);
    kelvo::Parcel received;
    kelvo::StatusCode answered = replyAsSent(status, reply, request, &received);

    (void)objectsBefore;
    bool known = request.hostToken == kToken && host.live.count(request.target) != 0;
    if (!known) {
        FUZZ_CHECK(answered == kelvo::DEAD_OBJECT);
        return;
    }
    uint32_t code = request.codeOrStatus;
    uint32_t target = request.target;
    if (code == kelvo::DESCRIPTOR_QUERY_CODE) {
        FUZZ_CHECK(answered == kelvo::OK);
        const char* descriptors[] = {"kelvo.fuzz.IEcho", "kelvo.fuzz.IFailing",
                                     "kelvo.fuzz.ITooLarge", "kelvo.fuzz.IReferrer"};
        checkDescriptor(
            received, kelvo::String16(target <= 4 ? descriptors[target - 1] : "kelvo.fuzz.IChild"));
        return;
    }
    switch (target) {
        case 2:
            FUZZ_CHECK(answered == (code % 2 == 0 ? kelvo::FAILED_TRANSACTION : kelvo::BAD_VALUE));
            break;
        case 3:
            FUZZ_CHECK(answered == kelvo::TOO_LARGE);
            break;
        case 4: {
            FUZZ_CHECK(answered == kelvo::OK);
            kelvo::ObjectAddress address;
            bool isNull = true;
            FUZZ_CHECK(received.readObjectAddress(&address, &isNull) == kelvo::OK);
            FUZZ_CHECK(!isNull);
            FUZZ_CHECK(address.socketName == host.table.socketName());
            FUZZ_CHECK(address.hostToken == kToken);
            // A fresh child has a number never given before; the shared one keeps its own.
            FUZZ_CHECK(address.objectId > 4);
            if (code % 2 == 1) FUZZ_CHECK(host.live.count(address.objectId) == 0);
            FUZZ_CHECK(address.pid == ::getpid() && address.uid == ::geteuid());
            kelvo::ObjectAddress shared;
            if (code % 2 == 0) {
                FUZZ_CHECK(host.referrer->shared->peerAddress(&shared) == kelvo::OK);
                FUZZ_CHECK(address == shared);
                host.sharedId = address.objectId;
            }
            host.live.insert(address.objectId);
            break;
        }
        default:
            // The echo and every child: the same parcel back, and its types to a caller that
            // asked for them.
            FUZZ_CHECK(answered == kelvo::OK);
            FUZZ_CHECK(sameParcel(received, data));
            FUZZ_CHECK(received.typeTable() ==
                       (request.wantsTypes() ? data.typeTable() : std::vector<uint8_t>()));
            break;
    }
}

// Lets go of object id, as the table should, when nothing holds it any more.
void unheld(Host& host, uint32_t id) {
    if (id <= 4) return;
    for (const auto& [connection, ids] : host.held) {
        if (ids.count(id) != 0) return;
    }
    host.live.erase(id);
    if (id == host.sharedId) host.sharedId = 0;
}

// A frame that holds or lets go of an object, as the host's loop handles it.
void hold(Host& host, kelvo::ConnectionId connection, const kelvo::FrameHeader& frame) {
    std::set<uint32_t>& mine = host.held[connection];
    if (frame.kind == kelvo::FrameKind::Release) {
        // Another host's token names nothing here.
        if (frame.hostToken != kToken) return;
        host.table.release(connection, frame.target);
        if (mine.erase(frame.target) != 0) unheld(host, frame.target);
        FUZZ_CHECK((host.table.find(frame) != nullptr) == (host.live.count(frame.target) != 0));
        return;
    }
    kelvo::StatusCode status = frame.hostToken != kToken
                                   ? kelvo::DEAD_OBJECT
                                   : host.table.acquire(connection, 1000, frame.target);
    const bool there = frame.hostToken == kToken && host.live.count(frame.target) != 0;
    FUZZ_CHECK(status == (there ? kelvo::OK : kelvo::DEAD_OBJECT) ||
               (there && status == kelvo::USER_SHARE_FULL));
    if (status == kelvo::OK) mine.insert(frame.target);
}

// The connection has ended: it holds nothing, and what only it held leaves the table.
void end(Host& host, kelvo::ConnectionId connection) {
    host.table.dropConnection(connection);
    std::set<uint32_t> ids = std::move(host.held[connection]);
    host.held.erase(connection);
    for (uint32_t id : ids) unheld(host, id);
    // What was handed out and is held by no parcel any more goes too.
    host.table.sweep();
    for (auto it = host.live.begin(); it != host.live.end();) {
        bool heldBySomeone = *it <= 4 || *it == host.sharedId;
        for (const auto& [other, mine] : host.held)
            heldBySomeone = heldBySomeone || mine.count(*it);
        it = heldBySomeone ? std::next(it) : host.live.erase(it);
    }
    FUZZ_CHECK(host.table.size() == host.live.size());
}

// Feeds bytes to the connection and serves every frame they complete. False when the server
// would close the connection.
bool feed(Host& host, kelvo::ConnectionId connection, kelvo::FrameAssembler& input,
          const uint8_t* bytes, size_t size) {
    while (size > 0) {
        size_t taken = input.feed(bytes, size);
        if (input.error() != kelvo::OK) return false;
        FUZZ_CHECK(taken > 0 || input.complete());
        bytes += taken;
        size -= taken;
        if (!input.complete()) continue;
        kelvo::FrameHeader request;
        kelvo::Parcel data;
        if (input.take(&request, &data) != kelvo::OK) return false;
        if (request.kind == kelvo::FrameKind::Acquire ||
            request.kind == kelvo::FrameKind::Release) {
            hold(host, connection, request);
            continue;
        }
        if (request.kind != kelvo::FrameKind::Transaction) return false;
        FUZZ_CHECK(data.dataSize() == request.dataSize);
        FUZZ_CHECK(data.objectOffsets().size() == request.objectCount);
        serve(host, request, data);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelvo::fuzz::FuzzInput input(data, size);
    Host host;
    kelvo::ConnectionId id = 1;
    auto connection = std::make_unique<kelvo::FrameAssembler>();
    for (int step = 0; step < 256 && !input.empty(); ++step) {
        size_t length = input.u16();
        if (length == 0xFFFF) {
            end(host, id++);
            connection = std::make_unique<kelvo::FrameAssembler>();
            continue;
        }
        size_t taken = 0;
        const uint8_t* bytes = input.bytes(length, &taken);
        if (!feed(host, id, *connection, bytes, taken)) {
            end(host, id++);
            connection = std::make_unique<kelvo::FrameAssembler>();
        }
    }
    end(host, id);
    FUZZ_CHECK(host.table.heldCount() == 0);
    return 0;
}
