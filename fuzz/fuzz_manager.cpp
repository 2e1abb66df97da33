// The service manager's handling of peers' bytes, as its server does it without the sockets:
// four peers sharing one registry send arbitrary chunks; every frame they complete is answered,
// and every answer must be a well-formed reply frame, with an empty parcel when it failed.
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
    Peer(kelvo::Registry& registry, kelvo::ConnectionId id, bool mayRegister)
        : input(kelvo::kMaxManagerRequest),
          session(registry, kPolicy, id, kelvo::PeerCredentials{1000, mayRegister ? 0u : 1000u}) {}
    kelvo::FrameAssembler input;
    kelvo::ManagerSession session;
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
        kelvo::StatusCode status = kelvo::OK;
        kelvo::Parcel reply;
        if (peer.session.answer(request, data, &status, &reply) ==
            kelvo::ManagerSession::Answer::Listing) {
            auto frame = listings.frameFor(registry);
            FUZZ_CHECK(frame != nullptr);
            checkReply(*frame);
        } else {
            kelvo::FrameHeader answer;
            answer.kind = kelvo::FrameKind::Reply;
            answer.codeOrStatus = static_cast<uint32_t>(status);
            if (status != kelvo::OK) FUZZ_CHECK(reply.dataSize() == 0);
            checkReply(kelvo::encodeFrame(answer, reply));
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelvo::fuzz::FuzzInput input(data, size);
    kelvo::Registry registry;
    kelvo::ListingCache listings;
    std::unique_ptr<Peer> peers[4];
    kelvo::ConnectionId nextId = 1;

    for (int step = 0; step < 512 && !input.empty(); ++step) {
        uint8_t control = input.byte();
        auto& peer = peers[control & 3];
        size_t length = input.u16();
        size_t taken = 0;
        const uint8_t* bytes = input.bytes(length, &taken);
        if (peer == nullptr) peer = std::make_unique<Peer>(registry, nextId++, (control & 4) != 0);
        bool keep = (control & 8) == 0 && feed(*peer, registry, listings, bytes, taken);
        if (!keep) {
            // What the server does when a peer leaves or must be disconnected.
            registry.dropOwner(peer->session.id());
            peer.reset();
        }
        FUZZ_CHECK(registry.size() <= kelvo::kMaxServices);
    }
    return 0;
}
