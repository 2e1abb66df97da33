// What every parcel with a type table promises, whatever the bytes it came from: read value by
// value, each as its recorded type, it reads whole.
#pragma once

#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/ipc/Parcel.h"

namespace kelvo::fuzz {

// Reads the value at the read position as the type code says, and writes what it read into
// copy: an absent string as the int32 -1, as the wire has it.
inline StatusCode readAs(const Parcel& parcel, uint8_t type, Parcel* copy) {
    StatusCode status = BAD_TYPE;
    switch (type) {
        case 1: {
            int32_t value = 0;
            if ((status = parcel.readInt32(&value)) == OK) copy->writeInt32(value);
            break;
        }
        case 2: {
            String16 text;
            bool absent = false;
            if ((status = parcel.readString16(&text, &absent)) == OK) {
                absent ? copy->writeInt32(-1) : copy->writeString16(text);
            }
            break;
        }
        case 3: {
            String16 descriptor;
            status = parcel.readInterfaceToken(&descriptor);
            if (status == OK) copy->writeInterfaceToken(descriptor);
            break;
        }
        case 4: {
            ObjectAddress address;
            bool isNull = true;
            if ((status = parcel.readObjectAddress(&address, &isNull)) == OK) {
                isNull ? copy->writeStrongBinder(nullptr) : copy->writeObjectAddress(address);
            }
            break;
        }
        case 5: {
            int64_t value = 0;
            if ((status = parcel.readInt64(&value)) == OK) copy->writeInt64(value);
            break;
        }
        case 6: {
            bool value = false;
            if ((status = parcel.readBool(&value)) == OK) copy->writeBool(value);
            break;
        }
        case 7: {
            double value = 0;
            if ((status = parcel.readDouble(&value)) == OK) copy->writeDouble(value);
            break;
        }
        case 8: {
            std::vector<uint8_t> bytes;
            if ((status = parcel.readByteArray(&bytes)) == OK) {
                copy->writeByteArray(bytes.data(), bytes.size());
            }
            break;
        }
        case 9: {
            std::string text;
            if ((status = parcel.readUtf8String(&text)) == OK) copy->writeUtf8String(text);
            break;
        }
    }
    return status;
}

// The number of values a type table describes: each byte is a run of 1 to 16 of them.
inline size_t valueCount(const std::vector<uint8_t>& table) {
    size_t count = 0;
    for (uint8_t entry : table) count += static_cast<size_t>(entry >> 4) + 1;
    return count;
}

// A parcel with a type table reads whole as the table says, and what it reads writes out to
// values of the same sizes at the same places. The read position is left where it was.
inline void checkReadsAsRecorded(const Parcel& parcel) {
    if (!parcel.hasTypeTable()) return;
    size_t before = parcel.dataPosition();
    parcel.setDataPosition(0);
    Parcel copy;
    for (uint8_t entry : parcel.typeTable()) {
        for (int value = 0; value <= entry >> 4; ++value) {
            FUZZ_CHECK(readAs(parcel, static_cast<uint8_t>(entry & 0x0F), &copy) == OK);
        }
    }
    FUZZ_CHECK(parcel.dataAvail() == 0);
    FUZZ_CHECK(copy.error() == OK && copy.dataSize() == parcel.dataSize());
    FUZZ_CHECK(copy.objectOffsets() == parcel.objectOffsets());
    FUZZ_CHECK(valueCount(copy.typeTable()) == valueCount(parcel.typeTable()));
    parcel.setDataPosition(before);
}

}  // namespace kelvo::fuzz
