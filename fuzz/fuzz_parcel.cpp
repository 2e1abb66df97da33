// Parcel::setData on arbitrary bytes, object offsets and type table, then every read in any
// order and at any position, and print().
//
// Input: a mode byte (low four bits: the number of offsets; bit 4: offsets are four-byte words
// rather than one byte times four; bit 5: also offer an oversized parcel; bit 6: a type table
// follows the offsets, a count byte and that many type codes), the offsets, the type table, a
// two-byte data length, the data, then one byte per operation (some followed by an operand).
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "fuzz/ParcelChecks.h"
#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/RemoteBinder.h"
#include "platform/ipc/Wire.h"
#include "platform/text/TextOutput.h"

namespace kelvo {
namespace {

using fuzz::FuzzInput;

constexpr int32_t kUntouched = 0x5A5A5A5A;

void checkPrint(const Parcel& parcel) {
    BufferOutput out;
    parcel.print(out);
    const std::string& text = out.text();
    FUZZ_CHECK(text.rfind("Parcel(", 0) == 0);
    FUZZ_CHECK(text.back() != '\n');
    if (parcel.dataSize() == 0) FUZZ_CHECK(text == "Parcel(empty)");
}

// A reference read from the parcel must write out to a record that reads back the same.
void checkAddressRoundTrip(const ObjectAddress& address) {
    Parcel copy;
    FUZZ_CHECK(copy.writeObjectAddress(address) == OK);
    FUZZ_CHECK(copy.objectOffsets().size() == 1 && copy.objectOffsets()[0] == 0);
    ObjectAddress again;
    bool isNull = true;
    FUZZ_CHECK(copy.readObjectAddress(&again, &isNull) == OK);
    FUZZ_CHECK(!isNull && again == address);
    FUZZ_CHECK(copy.dataAvail() == 0);
}

// What a read promises whatever the bytes: on failure the position stays where it was; on
// success it moves forward and stays within the data.
void checkMove(const Parcel& parcel, size_t before, StatusCode status) {
    if (status == OK) {
        FUZZ_CHECK(parcel.dataPosition() > before);
        FUZZ_CHECK(parcel.dataPosition() <= parcel.dataSize());
    } else {
        FUZZ_CHECK(status == NOT_ENOUGH_DATA || status == BAD_VALUE || status == BAD_TYPE);
        FUZZ_CHECK(parcel.dataPosition() == before);
    }
}

void runOperations(const Parcel& parcel, FuzzInput& input) {
    const String16 descriptor(kServiceManagerDescriptor);
    for (int step = 0; step < 4096 && !input.empty(); ++step) {
        size_t before = parcel.dataPosition();
        switch (input.byte() % 11) {
            case 0: {
                int32_t value = kUntouched;
                StatusCode status = parcel.readInt32(&value);
                checkMove(parcel, before, status);
                if (status == OK) FUZZ_CHECK(parcel.dataPosition() == before + 4);
                if (status != OK) FUZZ_CHECK(value == kUntouched);
                break;
            }
            case 1: {
                const String16 sentinel("untouched");
                String16 text = sentinel;
                bool absent = true;
                StatusCode status = parcel.readString16(&text, &absent);
                checkMove(parcel, before, status);
                if (status != OK) FUZZ_CHECK(text == sentinel);
                if (status == OK && absent) FUZZ_CHECK(text.size() == 0);
                if (status == OK && !absent) {
                    // Written again, the string takes the same room it was read from.
                    Parcel copy;
                    FUZZ_CHECK(copy.writeString16(text) == OK);
                    FUZZ_CHECK(copy.dataSize() == parcel.dataPosition() - before);
                }
                break;
            }
            case 2: {
                // The plain form gives an empty string whenever the read fails.
                String16 text = parcel.readString16();
                if (parcel.dataPosition() == before) FUZZ_CHECK(text.size() == 0);
                break;
            }
            case 3: {
                String16 token;
                checkMove(parcel, before, parcel.readInterfaceToken(&token));
                break;
            }
            case 4:
                if (!parcel.checkInterfaceToken(descriptor)) {
                    FUZZ_CHECK(parcel.dataPosition() == before);
                }
                break;
            case 5: {
                ObjectAddress address;
                bool isNull = true;
                StatusCode status = parcel.readObjectAddress(&address, &isNull);
                checkMove(parcel, before, status);
                if (status == OK && !isNull) checkAddressRoundTrip(address);
                break;
            }
            case 6: {
                sp<IBinder> object;
                StatusCode status = parcel.readStrongBinder(&object);
                checkMove(parcel, before, status);
                if (status == OK && object != nullptr) {
                    FUZZ_CHECK(object->localBinder() == nullptr);
                    Parcel copy;
                    FUZZ_CHECK(copy.writeStrongBinder(object) == OK);
                    ObjectAddress address;
                    FUZZ_CHECK(object->peerAddress(&address) == OK);
                    checkAddressRoundTrip(address);
                }
                break;
            }
            case 7:
                // Any position at all, unaligned or past the end.
                parcel.setDataPosition(input.u16());
                break;
            case 8:
                FUZZ_CHECK(parcel.dataAvail() ==
                           (before < parcel.dataSize() ? parcel.dataSize() - before : 0));
                break;
            case 9:
                checkPrint(parcel);
                break;
            case 10: {
                // A newer value, by its type code; written again, it takes the same room.
                Parcel copy;
                uint8_t type = static_cast<uint8_t>(5 + input.byte() % 5);
                StatusCode status = fuzz::readAs(parcel, type, &copy);
                checkMove(parcel, before, status);
                if (status == OK) FUZZ_CHECK(copy.dataSize() == parcel.dataPosition() - before);
                break;
            }
        }
    }
}

}  // namespace
}  // namespace kelvo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvo;
    fuzz::FuzzInput input(data, size);
    uint8_t mode = input.byte();
    std::vector<uint32_t> offsets(mode & 0x0F);
    for (uint32_t& offset : offsets) {
        offset = (mode & 0x10) != 0 ? input.u32() : uint32_t{input.byte()} * 4;
    }
    std::vector<uint8_t> types((mode & 0x40) != 0 ? input.byte() : 0);
    for (uint8_t& type : types) type = input.byte();
    size_t length = 0;
    const uint8_t* bytes = input.bytes(input.u16(), &length);

    Parcel parcel;
    if ((mode & 0x20) != 0) {
        static const std::vector<uint8_t> huge(kMaxParcelBytes + 4);
        FUZZ_CHECK(parcel.setData(huge.data(), huge.size(), nullptr, 0) == TOO_LARGE);
        FUZZ_CHECK(parcel.dataSize() == 0);
    }
    StatusCode status =
        parcel.setData(bytes, length, offsets.data(), offsets.size(), types.data(), types.size());
    if (status == OK) {
        FUZZ_CHECK(parcel.dataSize() == length && parcel.dataPosition() == 0);
        FUZZ_CHECK(length == 0 || std::memcmp(parcel.data(), bytes, length) == 0);
        FUZZ_CHECK(parcel.objectOffsets() == offsets);
        FUZZ_CHECK(parcel.typeTable() == types);
        FUZZ_CHECK(parcel.hasTypeTable() == (!types.empty() || length == 0));
        FUZZ_CHECK(parcel.error() == OK);
        fuzz::checkReadsAsRecorded(parcel);

        // Appended after one word, every record moves by four and still checks whole, and so
        // does the type table with the word's type before it.
        Parcel shifted;
        shifted.writeInt32(7);
        FUZZ_CHECK(shifted.appendFrom(parcel) == OK);
        FUZZ_CHECK(shifted.dataSize() == length + 4);
        std::vector<uint32_t> moved = offsets;
        for (uint32_t& offset : moved) offset += 4;
        FUZZ_CHECK(shifted.objectOffsets() == moved);
        FUZZ_CHECK(shifted.hasTypeTable() == parcel.hasTypeTable());
        Parcel received;
        FUZZ_CHECK(received.setData(shifted.data(), shifted.dataSize(), moved.data(), moved.size(),
                                    shifted.typeTable().data(), shifted.typeTable().size()) == OK);

        // Framed and unframed again, the parcel comes back byte for byte, with its table when
        // the frame carries one.
        for (bool withTypes : {false, true}) {
            FrameHeader header;
            header.withTypes = withTypes;
            std::vector<uint8_t> frame = encodeFrame(header, parcel);
            FrameHeader decoded;
            FUZZ_CHECK(decoded.decode(frame.data()) == OK);
            Parcel unframed;
            FUZZ_CHECK(decodeBody(decoded, frame.data() + FrameHeader::kSize, &unframed) == OK);
            FUZZ_CHECK(unframed.dataSize() == length && unframed.objectOffsets() == offsets);
            FUZZ_CHECK(unframed.typeTable() == (withTypes ? types : std::vector<uint8_t>()));
        }
    } else {
        FUZZ_CHECK(status == BAD_MESSAGE || status == TOO_LARGE);
        FUZZ_CHECK(parcel.dataSize() == 0 && parcel.objectOffsets().empty());
        FUZZ_CHECK(parcel.typeTable().empty());
    }
    checkPrint(parcel);
    runOperations(parcel, input);
    return 0;
}
