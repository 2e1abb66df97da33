// What every parcel with a type table promises, whatever the bytes it came from: read value by
// value, each as its recorded type, it reads whole.
#pragma once

#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/ipc/Parcel.h"

namespace kelvo::fuzz {

// One value read with read and, when the read succeeds, written into copy with write.
template <typename Value, typename Read, typename Write>
StatusCode copyValue(const Parcel& parcel, Read read, Parcel* copy, Write write) {
    Value value{};
    StatusCode status = (parcel.*read)(&value);
    if (status == OK) (copy->*write)(value);
    return status;
}

// Reads the value at the read position as the type code says, and writes what it read into
// copy: an absent string as the int32 -1, as the wire has it.
inline StatusCode readAs(const Parcel& parcel, uint8_t type, Parcel* copy) {
    switch (type) {
        case 1:
            return copyValue<int32_t>(parcel, &Parcel::readInt32, copy, &Parcel::writeInt32);
        case 2: {
            String16 text;
            bool absent = false;
            StatusCode status = parcel.readString16(&text, &absent);
            if (status == OK) absent ? copy->writeInt32(-1) : copy->writeString16(text);
            return status;
        }
        case 3:
            return copyValue<String16>(parcel, &Parcel::readInterfaceToken, copy,
                                       &Parcel::writeInterfaceToken);
        case 4: {
            ObjectAddress address;
            bool isNull = true;
            StatusCode status = parcel.readObjectAddress(&address, &isNull);
            if (status == OK) {
                isNull ? copy->writeStrongBinder(nullptr) : copy->writeObjectAddress(address);
            }
            return status;
        }
        case 5:
            return copyValue<int64_t>(parcel, &Parcel::readInt64, copy, &Parcel::writeInt64);
        case 6:
            return copyValue<bool>(parcel, &Parcel::readBool, copy, &Parcel::writeBool);
        case 7:
            return copyValue<double>(parcel, &Parcel::readDouble, copy, &Parcel::writeDouble);
        case 8: {
            std::vector<uint8_t> bytes;
            StatusCode status = parcel.readByteArray(&bytes);
            if (status == OK) copy->writeByteArray(bytes.data(), bytes.size());
            return status;
        }
        case 9:
            return copyValue<std::string>(parcel, &Parcel::readUtf8String, copy,
                                          &Parcel::writeUtf8String);
    }
    return BAD_TYPE;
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
