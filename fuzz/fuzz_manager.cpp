// The service manager's handling of peers' bytes: three sessions sharing one registry take
// arbitrary chunks of input, and every reply they queue must be a well-formed reply frame.
//
// Input: a sequence of steps. Each step is one byte (bits 0-1: the session; bit 2: whether a
// fresh session may register; bit 3: close the session instead of feeding it), a 16-bit
// length, then that many bytes for the session.
#include <memory>

#include "fuzz/FuzzInput.h"
#include "platform/ipc/ServiceManager.h"
#include "servicemanager/ManagerSession.h"

namespace {

// Reads back every frame a session queued, as a peer would, and marks them sent.
void drainReplies(kelvo::ManagerSession& session) {
    const uint8_t* at = session.pending();
    size_t left = session.pendingSize();
    while (left > 0) {
        FUZZ_CHECK(left >= kelvo::FrameHeader::kSize);
        kelvo::FrameHeader header;
        FUZZ_CHECK(header.decode(at) == kelvo::OK);
        FUZZ_CHECK(header.kind == kelvo::FrameKind::Reply);
        FUZZ_CHECK(left >= kelvo::FrameHeader::kSize + header.bodySize());
        kelvo::Parcel reply;
        FUZZ_CHECK(kelvo::decodeBody(header, at + kelvo::FrameHeader::kSize, &reply) == kelvo::OK);
        if (header.codeOrStatus != kelvo::OK) FUZZ_CHECK(reply.dataSize() == 0);
        size_t frameSize = kelvo::FrameHeader::kSize + header.bodySize();
        at += frameSize;
        left -= frameSize;
    }
    session.sent(session.pendingSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelvo::fuzz::FuzzInput input(data, size);
    kelvo::Registry registry;
    std::unique_ptr<kelvo::ManagerSession> sessions[4];
    kelvo::ConnectionId nextId = 1;

    for (int step = 0; step < 512 && !input.empty(); ++step) {
        uint8_t control = input.byte();
        auto& session = sessions[control & 3];
        size_t length = input.u16();
        size_t taken = 0;
        const uint8_t* bytes = input.bytes(length, &taken);
        if (session == nullptr) {
            session =
                std::make_unique<kelvo::ManagerSession>(registry, nextId++, (control & 4) != 0);
        }
        bool keep = (control & 8) == 0 && session->receive(bytes, taken);
        drainReplies(*session);
        if (!keep) {
            // What the server does when a peer leaves or must be disconnected.
            registry.dropOwner(session->id());
            session.reset();
        }
        FUZZ_CHECK(registry.size() <= kelvo::kMaxServices);
    }
    return 0;
}
