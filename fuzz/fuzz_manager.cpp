// The service manager's handling of peers' bytes, as its server does it without the sockets:
// four peers sharing one registry and its watches send arbitrary chunks; every frame they
// complete is answered, at once or, for a watcher's wait for a change, when a change comes or
// the peer sends more (its wait has ended); every answer must be a well-formed reply frame,
// with an empty parcel when it failed, and a peer that leaves keeps no name and no watch.
//
// Input: a sequence of steps. Each step is one byte (bits 0-1: the peer; bit 2: whether a
// fresh peer may register; bit 3: close the peer instead of feeding it), a 16-bit length, then
// that many bytes for the peer.
#include <memory>

#include "fuzz/FuzzInput.h"
#include "platform/ipc/ManagerProtocol.h"
#include "servicemanager/ManagerSession.h"

namespace {

// Root may register; uid 1000, with no rule for it, may not.
const kelvo::RegistrationPolicy kPolicy(0);

struct Peer {
    Peer(kelvo::Registry& registry, kelvo::Watches& watches, kelvo::ConnectionId id,
         bool mayRegister)
        : input(kelvo::kMaxManagerRequest),
          session(registry, watches, kPolicy, id,
                  kelvo::PeerCredentials{1000, mayRegister ? 0u : 1000u}) {}
    kelvo::FrameAssembler input;
    kelvo::ManagerSession session;
    bool waiting = false;  // for a change of a watched name
};

// Reads a reply frame back as a peer would.
void checkReply(const std::vector<uint8_t>& frame) {
    FUZZ_CHECK(frame.size() >= kelvo::FrameHeader::kSize);
    kelvo::FrameHeader header;
    FUZZ_CHECK(header.decode(frame.data()) == kelvo::OK);
    FUZZ_CHECK(header.kind == kelvo::FrameKind::Reply);
    FUZZ_CHECK(frame.size() == kelvo::FrameHeader::kSize + header.bodySize());
    kelvo::Parcel reply;
    FUZZ_CHECK(kelvo::decodeBody(header, frame.data() + kelvo::FrameHeader::kSize, &reply) ==
               kelvo::OK);
    if (header.codeOrStatus != kelvo::OK) FUZZ_CHECK(reply.dataSize() == 0);
}

void checkAnswer(kelvo::StatusCode status, const kelvo::Parcel& reply) {
    kelvo::FrameHeader answer;
    answer.kind = kelvo::FrameKind::Reply;
    answer.codeOrStatus = static_cast<uint32_t>(status);
    if (status != kelvo::OK) FUZZ_CHECK(reply.dataSize() == 0);
    checkReply(kelvo::encodeFrame(answer, reply));
}

// A change told to a watcher: a name it may watch, then a reference or null.
void checkChange(const kelvo::Parcel& reply) {
    kelvo::String16 name;
    kelvo::sp<kelvo::IBinder> service;
    FUZZ_CHECK(reply.readString16(&name) == kelvo::OK && kelvo::isValidServiceName(name));
    FUZZ_CHECK(reply.readStrongBinder(&service) == kelvo::OK);
    checkAnswer(kelvo::OK, reply);
}

// Feeds bytes to the peer and answers every frame they complete. False when the server
// would close the connection.
bool feed(Peer& peer, kelvo::Registry& registry, kelvo::ListingCache& listings,
          const uint8_t* bytes, size_t size) {
    while (size > 0) {
        size_t taken = peer.input.feed(bytes, size);
        if (peer.input.error() != kelvo::OK) return false;
        bytes += taken;
        size -= taken;
        if (!peer.input.complete()) continue;
        kelvo::FrameHeader request;
        kelvo::Parcel data;
        if (peer.input.take(&request, &data) != kelvo::OK ||
            request.kind != kelvo::FrameKind::Transaction) {
            return false;
        }
        if (peer.waiting) {
            // More bytes come only once the wait has ended without a change.
            peer.waiting = false;
            checkAnswer(kelvo::TIMED_OUT, kelvo::Parcel());
        }
        kelvo::StatusCode status = kelvo::OK;
        kelvo::Parcel reply;
        switch (peer.session.answer(request, data, &status, &reply)) {
            case kelvo::ManagerSession::Answer::Listing: {
                auto frame = listings.frameFor(registry);
                FUZZ_CHECK(frame != nullptr);
                checkReply(*frame);
                break;
            }
            case kelvo::ManagerSession::Answer::Wait:
                FUZZ_CHECK(peer.session.changeWait().count() > 0 &&
                           peer.session.changeWait() <= kelvo::kMaxChangeWait);
                peer.waiting = true;
                break;
            case kelvo::ManagerSession::Answer::Reply:
                checkAnswer(status, reply);
                break;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelvo::fuzz::FuzzInput input(data, size);
    kelvo::Registry registry;
    kelvo::Watches watches;
    kelvo::ListingCache listings;
    std::unique_ptr<Peer> peers[4];
    kelvo::ConnectionId nextId = 1;

    for (int step = 0; step < 512 && !input.empty(); ++step) {
        uint8_t control = input.byte();
        auto& peer = peers[control & 3];
        size_t length = input.u16();
        size_t taken = 0;
        const uint8_t* bytes = input.bytes(length, &taken);
        if (peer == nullptr) {
            peer = std::make_unique<Peer>(registry, watches, nextId++, (control & 4) != 0);
        }
        bool keep = (control & 8) == 0 && feed(*peer, registry, listings, bytes, taken);
        if (!keep) {
            // What the server does when a peer leaves or must be disconnected.
            kelvo::ConnectionId id = peer->session.id();
            peer->session.leave();
            peer.reset();
            FUZZ_CHECK(registry.countOf(id) == 0 && watches.countOf(id) == 0);
        }
        // Waiting watchers are told of the changes that came.
        for (kelvo::ConnectionId woken : watches.takeWoken()) {
            for (auto& watcher : peers) {
                if (watcher == nullptr || watcher->session.id() != woken || !watcher->waiting) {
                    continue;
                }
                kelvo::Parcel change;
                FUZZ_CHECK(watcher->session.takeChange(&change));
                checkChange(change);
                watcher->waiting = false;
            }
        }
        for (auto& each : peers) {
            if (each != nullptr) {
                FUZZ_CHECK(watches.countOf(each->session.id()) <= kelvo::kMaxWatchesPerConnection);
            }
        }
        FUZZ_CHECK(registry.size() <= kelvo::kMaxServices);
    }
    return 0;
}
