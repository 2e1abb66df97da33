// Frames: how a transaction and its reply travel on a stream socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/Socket.h"
#include "platform/ipc/Status.h"

namespace kelvo {

enum class FrameKind : uint32_t { Transaction = 1, Reply = 2 };

// A frame is a 40-byte header, the parcel's bytes, then its object table: one offset word per
// object reference. All words are little-endian.
struct FrameHeader {
    static constexpr uint32_t kMagic = 0x3146564B;  // bytes "KVF1"
    static constexpr size_t kSize = 40;

    FrameKind kind = FrameKind::Transaction;
    uint32_t codeOrStatus = 0;  // the transaction code, or the reply's status
    uint32_t flags = 0;
    uint64_t hostToken = 0;  // 0 when addressed to the service manager
    uint32_t target = 0;     // object number within the host; 0 is the service manager
    uint32_t dataSize = 0;
    uint32_t objectCount = 0;

    void encode(uint8_t* out) const;
    // Checks every field before anything is trusted: the magic, the kind, the reserved word,
    // and sizes that fit one parcel (dataSize a multiple of 4 and at most kMaxParcelBytes,
    // objectCount at most one per 8 data bytes). BAD_MESSAGE or TOO_LARGE otherwise.
    StatusCode decode(const uint8_t* in);
    size_t bodySize() const { return dataSize + size_t{4} * objectCount; }
};

// The whole frame as bytes, for a writer that queues its output.
std::vector<uint8_t> encodeFrame(const FrameHeader& header, const Parcel& parcel);

// Decodes the body that follows a decoded header into parcel.
StatusCode decodeBody(const FrameHeader& header, const uint8_t* body, Parcel* parcel);

StatusCode writeFrame(int fd, const FrameHeader& header, const Parcel& parcel, Deadline deadline);
StatusCode readFrame(int fd, FrameHeader* header, Parcel* parcel, Deadline deadline);

}  // namespace kelvo
