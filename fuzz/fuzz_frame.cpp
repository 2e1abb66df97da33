// FrameHeader::decode and decodeBody on arbitrary bytes, read as a stream of frames the way a
// peer's connection is read: header, body, next header, until something does not check. A
// frame's type table is taken only whole and consistent with its data.
#include <cstring>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "fuzz/ParcelChecks.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/Wire.h"
#include "platform/text/TextOutput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvo;
    size_t used = 0;
    while (size - used >= FrameHeader::kSize) {
        const uint8_t* at = data + used;
        // Numbered frames too: their magic says that 8 more header bytes follow.
        const size_t head = FrameHeader::headerSizeFor(at);
        FrameHeader header;
        StatusCode status = header.decode(at, size - used);
        if (status != OK) {
            FUZZ_CHECK(status == BAD_MESSAGE || status == TOO_LARGE);
            break;
        }
        FUZZ_CHECK(header.kind >= FrameKind::Transaction && header.kind <= FrameKind::Gone);
        // The frames that hold objects are headers alone.
        if (header.headerOnly()) {
            FUZZ_CHECK(header.bodySize() == 0 && header.flags == 0 && !header.numbered);
        }
        FUZZ_CHECK(header.headerSize() == head);
        FUZZ_CHECK(header.dataSize <= kMaxParcelBytes && header.dataSize % 4 == 0);
        FUZZ_CHECK(header.objectCount <= header.dataSize / 8);
        FUZZ_CHECK(header.typeCount <= header.dataSize / 4);
        // Every field of an accepted header survives encoding unchanged.
        uint8_t again[FrameHeader::kNumberedSize];
        header.encode(again);
        FUZZ_CHECK(std::memcmp(again, at, head) == 0);

        size_t frameSize = head + header.bodySize();
        if (size - used < frameSize) break;
        Parcel parcel;
        status = decodeBody(header, at + head, &parcel);
        if (status != OK) {
            FUZZ_CHECK(status == BAD_MESSAGE);
            FUZZ_CHECK(parcel.dataSize() == 0 && parcel.objectOffsets().empty());
            FUZZ_CHECK(parcel.typeTable().empty());
            break;
        }
        FUZZ_CHECK(parcel.typeTable().size() == header.typeCount);
        fuzz::checkReadsAsRecorded(parcel);
        // An accepted frame encodes back to exactly the bytes it came from.
        std::vector<uint8_t> encoded = encodeFrame(header, parcel);
        FUZZ_CHECK(encoded.size() == frameSize);
        FUZZ_CHECK(std::memcmp(encoded.data(), at, frameSize) == 0);
        BufferOutput out;
        parcel.print(out);
        used += frameSize;
    }
    return 0;
}
