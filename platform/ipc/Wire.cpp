// Frame encoding and checked decoding.
#include "platform/ipc/Wire.h"

#include <cstring>

namespace kelvo {
namespace {

void store(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t load(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

void FrameHeader::encode(uint8_t* out) const {
    store(out, kMagic);
    store(out + 4, static_cast<uint32_t>(kind));
    store(out + 8, codeOrStatus);
    store(out + 12, flags);
    store(out + 16, static_cast<uint32_t>(hostToken));
    store(out + 20, static_cast<uint32_t>(hostToken >> 32));
    store(out + 24, target);
    store(out + 28, dataSize);
    store(out + 32, objectCount);
    store(out + 36, 0);
}

StatusCode FrameHeader::decode(const uint8_t* in) {
    uint32_t rawKind = load(in + 4);
    if (load(in) != kMagic || load(in + 36) != 0 ||
        (rawKind != static_cast<uint32_t>(FrameKind::Transaction) &&
         rawKind != static_cast<uint32_t>(FrameKind::Reply))) {
        return BAD_MESSAGE;
    }
    kind = static_cast<FrameKind>(rawKind);
    codeOrStatus = load(in + 8);
    flags = load(in + 12);
    hostToken = load(in + 16) | static_cast<uint64_t>(load(in + 20)) << 32;
    target = load(in + 24);
    dataSize = load(in + 28);
    objectCount = load(in + 32);
    if (dataSize > kMaxParcelBytes) return TOO_LARGE;
    if (dataSize % 4 != 0 || objectCount > dataSize / 8) return BAD_MESSAGE;
    return OK;
}

std::vector<uint8_t> encodeFrame(const FrameHeader& header, const Parcel& parcel) {
    FrameHeader complete = header;
    complete.dataSize = static_cast<uint32_t>(parcel.dataSize());
    complete.objectCount = static_cast<uint32_t>(parcel.objectOffsets().size());
    std::vector<uint8_t> bytes(FrameHeader::kSize + complete.bodySize());
    complete.encode(bytes.data());
    if (parcel.dataSize() > 0) {
        std::memcpy(bytes.data() + FrameHeader::kSize, parcel.data(), parcel.dataSize());
    }
    uint8_t* table = bytes.data() + FrameHeader::kSize + parcel.dataSize();
    for (uint32_t offset : parcel.objectOffsets()) {
        store(table, offset);
        table += 4;
    }
    return bytes;
}

StatusCode decodeBody(const FrameHeader& header, const uint8_t* body, Parcel* parcel) {
    std::vector<uint32_t> offsets(header.objectCount);
    for (uint32_t i = 0; i < header.objectCount; ++i) {
        offsets[i] = load(body + header.dataSize + 4 * i);
    }
    return parcel->setData(body, header.dataSize, offsets.data(), offsets.size());
}

StatusCode writeFrame(int fd, const FrameHeader& header, const Parcel& parcel, Deadline deadline) {
    if (parcel.error() != OK) return parcel.error();
    if (parcel.dataSize() > kMaxParcelBytes) return TOO_LARGE;
    std::vector<uint8_t> bytes = encodeFrame(header, parcel);
    return sendAll(fd, bytes.data(), bytes.size(), deadline);
}

StatusCode readFrame(int fd, FrameHeader* header, Parcel* parcel, Deadline deadline) {
    uint8_t head[FrameHeader::kSize];
    if (StatusCode status = receiveAll(fd, head, sizeof head, deadline); status != OK) {
        return status;
    }
    if (StatusCode status = header->decode(head); status != OK) return status;
    std::vector<uint8_t> body(header->bodySize());
    if (StatusCode status = receiveAll(fd, body.data(), body.size(), deadline); status != OK) {
        return status;
    }
    return decodeBody(*header, body.data(), parcel);
}

}  // namespace kelvo
