// Parcel: encoding, checked decoding and printing of parcel values.
#include "platform/ipc/Parcel.h"

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ipc/ByteOrder.h"
#include "platform/ipc/ParcelFormat.h"
#include "platform/ipc/RemoteBinder.h"
#include "platform/text/Unicode.h"

namespace kelvo {
namespace {

constexpr size_t kNullRecordSize = 8;
// marker, kind, token (two words), object id, pid, uid, name length; then the name, padded.
constexpr size_t kRemoteRecordHead = 32;

size_t padded(size_t size) { return (size + 3) & ~size_t{3}; }

// Bytes a String16 of the given length takes on the wire: the length word, the units and the
// terminating unit, padded to a multiple of 4.
size_t string16WireSize(size_t units) { return 4 + padded((units + 1) * 2); }

// Type codes of the type table. Each byte of the table holds a code in its low four bits and,
// in its high four, how many more values of that type follow (0 to 15).
constexpr uint8_t typeOf(uint8_t entry) { return entry & 0x0F; }
constexpr size_t runOf(uint8_t entry) { return static_cast<size_t>(entry >> 4) + 1; }
constexpr uint8_t kLongestRun = 0xF0;

enum : uint8_t {
    kTypeInt32 = 1,
    kTypeString16 = 2,
    kTypeToken = 3,
    kTypeObject = 4,
    kTypeInt64 = 5,
    kTypeBool = 6,
    kTypeDouble = 7,
    kTypeByteArray = 8,
    kTypeUtf8 = 9,
};

// The bytes of a String16 at `at` with room bytes left, or 0 when it does not fit or lacks its
// terminator. An absent string (length -1) takes 4 when allowed.
size_t string16Size(const uint8_t* at, size_t room, bool absentAllowed) {
    if (room < 4) return 0;
    auto length = static_cast<int32_t>(loadWord(at));
    if (length == -1) return absentAllowed ? 4 : 0;
    if (length < 0 || static_cast<size_t>(length) > (room - 4) / 2) return 0;
    auto units = static_cast<size_t>(length);
    size_t size = string16WireSize(units);
    if (size > room || (at[4 + 2 * units] | at[5 + 2 * units]) != 0) return 0;
    return size;
}

}  // namespace

bool Parcel::reserve(size_t more) {
    if (error_ != OK) return false;
    if (more > kMaxParcelBytes - bytes_.size()) {
        error_ = TOO_LARGE;
        return false;
    }
    return true;
}

inline void Parcel::record(uint8_t type) {
    if (inferred_) return;
    if (!types_.empty() && typeOf(types_.back()) == type && types_.back() < kLongestRun) {
        types_.back() = static_cast<uint8_t>(types_.back() + 0x10);  // one more in the run
        return;
    }
    if (types_.capacity() == 0) types_.reserve(16);  // one allocation for a small parcel
    types_.push_back(type);
}

void Parcel::putWord(uint32_t value) {
    uint8_t word[4];
    storeWord(word, value);
    bytes_.insert(bytes_.end(), word, word + 4);
}

void Parcel::putString16(const String16& text) {
    putWord(static_cast<uint32_t>(text.size()));
    size_t start = bytes_.size();
    bytes_.resize(start + padded((text.size() + 1) * 2), 0);
    for (size_t i = 0; i < text.size(); ++i) {
        bytes_[start + 2 * i] = static_cast<uint8_t>(text[i]);
        bytes_[start + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
}

void Parcel::putPadded(const uint8_t* bytes, size_t size, size_t room) {
    size_t start = bytes_.size();
    bytes_.resize(start + room, 0);
    if (size > 0) std::memcpy(bytes_.data() + start, bytes, size);
}

StatusCode Parcel::writeInt32(int32_t value) {
    if (!reserve(4)) return error_;
    putWord(static_cast<uint32_t>(value));
    record(kTypeInt32);
    return OK;
}

StatusCode Parcel::writeString16(const String16& text) {
    if (!reserve(string16WireSize(text.size()))) return error_;
    putString16(text);
    record(kTypeString16);
    return OK;
}

StatusCode Parcel::writeInterfaceToken(const String16& descriptor) {
    if (!reserve(4 + string16WireSize(descriptor.size()))) return error_;
    putWord(kTokenMarker);
    putString16(descriptor);
    record(kTypeToken);
    return OK;
}

StatusCode Parcel::writeStrongBinder(const sp<IBinder>& object) {
    if (object == nullptr) {
        if (!reserve(kNullRecordSize)) return error_;
        objects_.push_back(static_cast<uint32_t>(bytes_.size()));
        putWord(kObjectMarker);
        putWord(kNullObject);
        record(kTypeObject);
        return OK;
    }
    ObjectAddress address;
    if (error_ == OK && object->peerAddress(&address) != OK) error_ = BAD_VALUE;
    if (error_ != OK) return error_;
    return writeObjectAddress(address);
}

StatusCode Parcel::writeObjectAddress(const ObjectAddress& address) {
    if (address.socketName.empty() || address.socketName.size() > kMaxSocketName) {
        if (error_ == OK) error_ = BAD_VALUE;
        return error_;
    }
    if (!reserve(kRemoteRecordHead + padded(address.socketName.size()))) return error_;
    objects_.push_back(static_cast<uint32_t>(bytes_.size()));
    putWord(kObjectMarker);
    putWord(kRemoteObject);
    putWord(static_cast<uint32_t>(address.hostToken));
    putWord(static_cast<uint32_t>(address.hostToken >> 32));
    putWord(address.objectId);
    putWord(static_cast<uint32_t>(address.pid));
    putWord(static_cast<uint32_t>(address.uid));
    putWord(static_cast<uint32_t>(address.socketName.size()));
    putPadded(reinterpret_cast<const uint8_t*>(address.socketName.data()),
              address.socketName.size(), padded(address.socketName.size()));
    record(kTypeObject);
    return OK;
}

StatusCode Parcel::writeInt64(int64_t value) {
    if (!reserve(8)) return error_;
    putWord(static_cast<uint32_t>(value));
    putWord(static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
    record(kTypeInt64);
    return OK;
}

StatusCode Parcel::writeBool(bool value) {
    if (!reserve(4)) return error_;
    putWord(value ? 1 : 0);
    record(kTypeBool);
    return OK;
}

StatusCode Parcel::writeDouble(double value) {
    if (!reserve(8)) return error_;
    auto bits = std::bit_cast<uint64_t>(value);
    putWord(static_cast<uint32_t>(bits));
    putWord(static_cast<uint32_t>(bits >> 32));
    record(kTypeDouble);
    return OK;
}

StatusCode Parcel::writeByteArray(const uint8_t* bytes, size_t size) {
    // Checked before it is padded, so that no size can wrap around.
    if (size > kMaxParcelBytes) {
        if (error_ == OK) error_ = TOO_LARGE;
        return error_;
    }
    if (!reserve(4 + padded(size))) return error_;
    putWord(static_cast<uint32_t>(size));
    putPadded(bytes, size, padded(size));
    record(kTypeByteArray);
    return OK;
}

StatusCode Parcel::writeUtf8String(std::string_view text) {
    if (text.size() > kMaxParcelBytes) {
        if (error_ == OK) error_ = TOO_LARGE;
        return error_;
    }
    if (!reserve(4 + padded(text.size() + 1))) return error_;
    if (!isWellFormedUtf8(text.data(), text.size())) {
        error_ = BAD_VALUE;
        return error_;
    }
    putWord(static_cast<uint32_t>(text.size()));
    putPadded(reinterpret_cast<const uint8_t*>(text.data()), text.size(), padded(text.size() + 1));
    record(kTypeUtf8);
    return OK;
}

StatusCode Parcel::appendFrom(const Parcel& other) {
    if (other.error_ != OK && error_ == OK) error_ = other.error_;
    if (!reserve(other.bytes_.size())) return error_;
    auto base = static_cast<uint32_t>(bytes_.size());
    size_t objectCount = other.objects_.size();
    size_t size = other.bytes_.size();
    if (size > 0) {
        // Sized first, so that appending a parcel to itself copies from storage that stays put.
        bytes_.resize(base + size);
        std::memcpy(bytes_.data() + base, other.bytes_.data(), size);
    }
    objects_.reserve(objects_.size() + objectCount);
    for (size_t i = 0; i < objectCount; ++i) objects_.push_back(base + other.objects_[i]);
    if (other.inferred_ && size > 0) {
        // Values of unknown types: the whole parcel's are unknown from now on.
        inferred_ = true;
        types_.clear();
    } else if (!inferred_) {
        size_t have = types_.size();
        size_t more = other.types_.size();
        types_.resize(have + more);  // sized first, as the bytes are
        if (more > 0) std::memcpy(types_.data() + have, other.types_.data(), more);
    }
    return OK;
}

inline void Parcel::stepEntry() const {
    if (++within_ == runOf(types_[entry_])) {
        ++entry_;
        within_ = 0;
    }
}

uint8_t Parcel::typeAt(size_t offset) const {
    // A write may have lengthened the run the cursor had passed the end of: from the start.
    if (offset < entryOffset_ || entry_ >= types_.size()) {
        entry_ = 0;
        within_ = 0;
        entryOffset_ = 0;
    }
    while (entry_ < types_.size() && entryOffset_ < offset) {
        entryOffset_ += valueSize(entryOffset_, typeOf(types_[entry_]));
        stepEntry();
    }
    return entry_ < types_.size() && entryOffset_ == offset ? typeOf(types_[entry_]) : 0;
}

inline StatusCode Parcel::expect(uint8_t type) const {
    if (inferred_) return OK;
    if (position_ >= bytes_.size()) return NOT_ENOUGH_DATA;
    // Reads in order find their value where the last one ended.
    uint8_t found = position_ == entryOffset_ && entry_ < types_.size() ? typeOf(types_[entry_])
                                                                        : typeAt(position_);
    return found == type ? OK : BAD_TYPE;
}

inline StatusCode Parcel::passed(StatusCode status) const {
    if (status == OK && !inferred_) {
        stepEntry();
        entryOffset_ = position_;
    }
    return status;
}

inline StatusCode Parcel::readWord(uint32_t* value) const {
    if (dataAvail() < 4 || position_ % 4 != 0) return NOT_ENOUGH_DATA;
    *value = loadWord(bytes_.data() + position_);
    position_ += 4;
    return OK;
}

inline StatusCode Parcel::readDoubleWord(uint64_t* value) const {
    if (dataAvail() < 8 || position_ % 4 != 0) return NOT_ENOUGH_DATA;
    *value = loadDoubleWord(bytes_.data() + position_);
    position_ += 8;
    return OK;
}

StatusCode Parcel::readInt32(int32_t* value) const {
    uint32_t word = 0;
    StatusCode status = expect(kTypeInt32);
    if (status == OK) status = readWord(&word);
    if (status == OK) *value = static_cast<int32_t>(word);
    return passed(status);
}

StatusCode Parcel::readString16(String16* text, bool* absent) const {
    StatusCode status = expect(kTypeString16);
    // An int32 -1 is an absent string on the wire, whatever the table calls it.
    if (status == BAD_TYPE && expect(kTypeInt32) == OK && dataAvail() >= 4 &&
        loadWord(bytes_.data() + position_) == 0xFFFFFFFF) {
        status = OK;
    }
    if (status != OK) return status;
    return passed(readString16Value(text, absent));
}

StatusCode Parcel::readString16Value(String16* text, bool* absent) const {
    size_t start = position_;
    uint32_t word = 0;
    if (StatusCode status = readWord(&word); status != OK) return status;
    auto length = static_cast<int32_t>(word);
    if (length == -1) {
        *text = String16();
        if (absent != nullptr) *absent = true;
        return OK;
    }
    position_ = start;
    if (length < -1) return BAD_VALUE;
    // Compare against what is left before computing the size, so a huge length cannot
    // overflow or cause a large allocation.
    auto units = static_cast<size_t>(length);
    if (units > dataAvail() / 2) return NOT_ENOUGH_DATA;
    size_t wireSize = string16WireSize(units);
    if (wireSize > dataAvail()) return NOT_ENOUGH_DATA;
    const uint8_t* at = bytes_.data() + start + 4;
    std::u16string decoded(units, u'\0');
    for (size_t i = 0; i < units; ++i) {
        decoded[i] = static_cast<char16_t>(at[2 * i] | at[2 * i + 1] << 8);
    }
    if ((at[2 * units] | at[2 * units + 1]) != 0) return BAD_VALUE;  // missing terminator
    *text = String16(decoded.data(), units);
    if (absent != nullptr) *absent = false;
    position_ = start + wireSize;
    return OK;
}

String16 Parcel::readString16() const {
    String16 text;
    if (readString16(&text) != OK) return String16();
    return text;
}

StatusCode Parcel::readInterfaceToken(String16* descriptor) const {
    if (StatusCode status = expect(kTypeToken); status != OK) return status;
    size_t start = position_;
    uint32_t marker = 0;
    if (StatusCode status = readWord(&marker); status != OK) return status;
    if (marker != kTokenMarker) {
        position_ = start;
        return BAD_VALUE;
    }
    bool absent = false;
    String16 text;
    StatusCode status = readString16Value(&text, &absent);
    if (status != OK || absent) {
        position_ = start;
        return status != OK ? status : BAD_VALUE;
    }
    *descriptor = text;
    return passed(OK);
}

bool Parcel::checkInterfaceToken(const String16& descriptor) const {
    size_t start = position_;
    String16 token;
    if (readInterfaceToken(&token) == OK && token == descriptor) return true;
    position_ = start;
    return false;
}

size_t Parcel::objectRecordSize(size_t offset) const {
    if (offset % 4 != 0 || offset > bytes_.size() || bytes_.size() - offset < kNullRecordSize) {
        return 0;
    }
    const uint8_t* at = bytes_.data() + offset;
    if (loadWord(at) != kObjectMarker) return 0;
    uint32_t kind = loadWord(at + 4);
    if (kind == kNullObject) return kNullRecordSize;
    if (kind != kRemoteObject || bytes_.size() - offset < kRemoteRecordHead) return 0;
    uint32_t nameLength = loadWord(at + 28);
    if (nameLength == 0 || nameLength > kMaxSocketName) return 0;
    size_t size = kRemoteRecordHead + padded(nameLength);
    return size <= bytes_.size() - offset ? size : 0;
}

StatusCode Parcel::readObjectAddress(ObjectAddress* address, bool* isNull) const {
    if (StatusCode status = expect(kTypeObject); status != OK) return status;
    size_t size = objectRecordSize(position_);
    if (size == 0) return dataAvail() < kNullRecordSize ? NOT_ENOUGH_DATA : BAD_VALUE;
    const uint8_t* at = bytes_.data() + position_;
    *isNull = loadWord(at + 4) == kNullObject;
    if (!*isNull) {
        address->hostToken = loadDoubleWord(at + 8);
        address->objectId = loadWord(at + 16);
        address->pid = static_cast<pid_t>(loadWord(at + 20));
        address->uid = static_cast<uid_t>(loadWord(at + 24));
        address->socketName.assign(reinterpret_cast<const char*>(at + kRemoteRecordHead),
                                   loadWord(at + 28));
    }
    position_ += size;
    return passed(OK);
}

StatusCode Parcel::readStrongBinder(sp<IBinder>* object) const {
    ObjectAddress address;
    bool isNull = true;
    if (StatusCode status = readObjectAddress(&address, &isNull); status != OK) return status;
    *object = isNull ? sp<IBinder>() : sp<IBinder>(new RemoteBinder(address));
    return OK;
}

StatusCode Parcel::readInt64(int64_t* value) const {
    uint64_t bits = 0;
    StatusCode status = expect(kTypeInt64);
    if (status == OK) status = readDoubleWord(&bits);
    if (status == OK) *value = static_cast<int64_t>(bits);
    return passed(status);
}

StatusCode Parcel::readBool(bool* value) const {
    if (StatusCode status = expect(kTypeBool); status != OK) return status;
    if (dataAvail() < 4 || position_ % 4 != 0) return NOT_ENOUGH_DATA;
    uint32_t word = loadWord(bytes_.data() + position_);
    if (word > 1) return BAD_VALUE;
    *value = word == 1;
    position_ += 4;
    return passed(OK);
}

StatusCode Parcel::readDouble(double* value) const {
    uint64_t bits = 0;
    StatusCode status = expect(kTypeDouble);
    if (status == OK) status = readDoubleWord(&bits);
    if (status == OK) *value = std::bit_cast<double>(bits);
    return passed(status);
}

StatusCode Parcel::readByteArray(std::vector<uint8_t>* bytes) const {
    if (StatusCode status = expect(kTypeByteArray); status != OK) return status;
    if (dataAvail() < 4 || position_ % 4 != 0) return NOT_ENOUGH_DATA;
    const uint8_t* at = bytes_.data() + position_;
    auto length = static_cast<int32_t>(loadWord(at));
    if (length < 0) return BAD_VALUE;
    auto size = static_cast<size_t>(length);
    if (size > dataAvail() - 4 || 4 + padded(size) > dataAvail()) return NOT_ENOUGH_DATA;
    bytes->assign(at + 4, at + 4 + size);
    position_ += 4 + padded(size);
    return passed(OK);
}

StatusCode Parcel::readUtf8String(std::string* text) const {
    if (StatusCode status = expect(kTypeUtf8); status != OK) return status;
    if (dataAvail() < 4 || position_ % 4 != 0) return NOT_ENOUGH_DATA;
    const uint8_t* at = bytes_.data() + position_;
    auto length = static_cast<int32_t>(loadWord(at));
    if (length < 0) return BAD_VALUE;
    auto size = static_cast<size_t>(length);
    if (size >= dataAvail() - 4 || 4 + padded(size + 1) > dataAvail()) return NOT_ENOUGH_DATA;
    const char* chars = reinterpret_cast<const char*>(at + 4);
    if (at[4 + size] != 0 || !isWellFormedUtf8(chars, size)) return BAD_VALUE;
    text->assign(chars, size);
    position_ += 4 + padded(size + 1);
    return passed(OK);
}

size_t Parcel::valueSize(size_t offset, uint8_t type) const {
    if (offset % 4 != 0 || offset >= bytes_.size()) return 0;
    size_t room = bytes_.size() - offset;
    const uint8_t* at = bytes_.data() + offset;
    switch (type) {
        case kTypeInt32:
            return room >= 4 ? 4 : 0;
        case kTypeBool:
            return room >= 4 && loadWord(at) <= 1 ? 4 : 0;
        case kTypeInt64:
        case kTypeDouble:
            return room >= 8 ? 8 : 0;
        case kTypeString16:
            return string16Size(at, room, true);
        case kTypeToken: {
            if (room < 4 || loadWord(at) != kTokenMarker) return 0;
            size_t size = string16Size(at + 4, room - 4, false);
            return size == 0 ? 0 : 4 + size;
        }
        case kTypeObject:
            return objectRecordSize(offset);
        case kTypeByteArray: {
            if (room < 4 || loadWord(at) > room - 4) return 0;
            size_t size = 4 + padded(loadWord(at));
            return size <= room ? size : 0;
        }
        case kTypeUtf8: {
            if (room < 4 || loadWord(at) >= room - 4) return 0;
            uint32_t length = loadWord(at);
            size_t size = 4 + padded(size_t{length} + 1);
            if (size > room || at[4 + length] != 0) return 0;
            return isWellFormedUtf8(reinterpret_cast<const char*>(at + 4), length) ? size : 0;
        }
        default:
            return 0;
    }
}

StatusCode Parcel::setData(const uint8_t* bytes, size_t size, const uint32_t* offsets, size_t count,
                           const uint8_t* types, size_t typeCount) {
    clear();
    if (size > kMaxParcelBytes) return TOO_LARGE;
    if (size % 4 != 0 || count > size / kNullRecordSize || typeCount > size / 4) {
        return BAD_MESSAGE;
    }
    if (size > 0) bytes_.assign(bytes, bytes + size);
    StatusCode status = checkObjects(offsets, count);
    if (status == OK) status = checkTypes(types, typeCount);
    if (status == OK && typeCount > 0) types_.assign(types, types + typeCount);
    return status;
}

StatusCode Parcel::adoptData(std::vector<uint8_t>&& bytes, const uint32_t* offsets, size_t count,
                             std::vector<uint8_t>&& types) {
    clear();
    if (bytes.size() > kMaxParcelBytes) return TOO_LARGE;
    if (bytes.size() % 4 != 0 || count > bytes.size() / kNullRecordSize ||
        types.size() > bytes.size() / 4) {
        return BAD_MESSAGE;
    }
    bytes_ = std::move(bytes);
    StatusCode status = checkObjects(offsets, count);
    if (status == OK) status = checkTypes(types.data(), types.size());
    if (status == OK) types_ = std::move(types);
    return status;
}

StatusCode Parcel::checkObjects(const uint32_t* offsets, size_t count) {
    size_t nextFree = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t recordSize = offsets[i] < nextFree ? 0 : objectRecordSize(offsets[i]);
        if (recordSize == 0) {
            clear();
            return BAD_MESSAGE;
        }
        nextFree = offsets[i] + recordSize;
        objects_.push_back(offsets[i]);
    }
    return OK;
}

// The values run one after the other from the first byte to the last, each well-formed for its
// type, and the object references among them are exactly those of the object table.
StatusCode Parcel::checkTypes(const uint8_t* types, size_t count) {
    if (count == 0) {
        inferred_ = !bytes_.empty();
        return OK;
    }
    size_t offset = 0;
    size_t object = 0;
    bool wellFormed = true;
    for (size_t i = 0; i < count && wellFormed; ++i) {
        uint8_t type = typeOf(types[i]);
        size_t run = runOf(types[i]);
        if (type == kTypeInt32) {
            // A run of int32 values needs no look at their bytes, only room for them.
            wellFormed = bytes_.size() - offset >= 4 * run;
            offset += wellFormed ? 4 * run : 0;
            continue;
        }
        for (size_t value = 0; value < run && wellFormed; ++value) {
            size_t size = valueSize(offset, type);
            bool isObject = type == kTypeObject;
            wellFormed = size != 0 &&
                         (!isObject || (object < objects_.size() && objects_[object] == offset));
            object += isObject ? 1 : 0;
            offset += size;
        }
    }
    if (!wellFormed || offset != bytes_.size() || object != objects_.size()) {
        clear();
        return BAD_MESSAGE;
    }
    return OK;
}

void Parcel::clear() {
    bytes_.clear();
    objects_.clear();
    types_.clear();
    inferred_ = false;
    position_ = 0;
    entry_ = 0;
    within_ = 0;
    entryOffset_ = 0;
    error_ = OK;
}

// Printing ---------------------------------------------------------------------------------

namespace {

constexpr int kWordsPerLine = 4;

void printLine(TextOutput& out, const uint8_t* base, size_t offset, size_t size,
               const std::string& meaning) {
    for (size_t done = 0; done < size || done == 0; done += 4 * kWordsPerLine) {
        char head[16];
        std::snprintf(head, sizeof head, "\n  %04zx:", offset + done);
        std::string line = head;
        size_t end = std::min(size, done + 4 * kWordsPerLine);
        for (size_t at = done; at < end; at += 4) {
            char word[16];
            const uint8_t* b = base + offset + at;
            std::snprintf(word, sizeof word, " %02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
            line += word;
        }
        if (done == 0) {
            line.append(static_cast<size_t>(kWordsPerLine) * 9 - (end - done) / 4 * 9 + 2, ' ');
            line += meaning;
        }
        out.write(line.data(), line.size());
        if (size == 0) break;
    }
}

// The text in double quotes, with '\' and '"' escaped and every code point that acts on the
// display (controls, separators, bidirectional and other invisible format characters) written
// as \uXXXX escapes of its units.
std::string quoted(const std::u16string& units) {
    std::string text(1, '"');
    size_t runStart = 0;
    auto flushRun = [&](size_t end) {
        if (end > runStart) text += utf8FromUtf16(units.data() + runStart, end - runStart);
    };
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        size_t width = 1;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            width = 2;
        }
        if (!actsOnDisplay(cp) && cp != u'\\' && cp != u'"') {
            i += width - 1;
            continue;
        }
        flushRun(i);
        runStart = i + width;
        if (cp == u'\\' || cp == u'"') {
            text.push_back('\\');
            text.push_back(static_cast<char>(cp));
            continue;
        }
        text += utf8ForDisplay(units.data() + i, width);
        i += width - 1;
    }
    flushRun(units.size());
    text.push_back('"');
    return text;
}

// A String16 at offset that reads as text: at least one unit, no zero unit, at least one unit
// that shows as itself, a terminator and zero padding. Returns its wire size, or 0.
size_t printableString16(const uint8_t* base, size_t offset, size_t limit, std::string* text) {
    if (limit - offset < 8) return 0;
    uint32_t length = loadWord(base + offset);
    if (length == 0 || length > (limit - offset) / 2) return 0;
    size_t wireSize = string16WireSize(length);
    if (wireSize > limit - offset) return 0;
    const uint8_t* units = base + offset + 4;
    std::u16string decoded;
    bool showsText = false;
    for (size_t i = 0; i < length; ++i) {
        auto unit = static_cast<char16_t>(units[2 * i] | units[2 * i + 1] << 8);
        if (unit == 0) return 0;
        showsText = showsText || !actsOnDisplay(unit);
        decoded.push_back(unit);
    }
    if (!showsText) return 0;
    for (size_t i = 2 * length; i < wireSize - 4; ++i) {
        if (units[i] != 0) return 0;
    }
    *text = quoted(decoded);
    return wireSize;
}

std::string describeObject(const uint8_t* record) {
    if (loadWord(record + 4) == kNullObject) return "null object reference";
    char text[48];
    std::snprintf(text, sizeof text, "object reference #%u", loadWord(record + 16));
    return text;
}

std::string quotedString16(const uint8_t* at) {
    auto units = static_cast<size_t>(loadWord(at));
    std::u16string decoded(units, u'\0');
    for (size_t i = 0; i < units; ++i) {
        decoded[i] = static_cast<char16_t>(at[4 + 2 * i] | at[5 + 2 * i] << 8);
    }
    return quoted(decoded);
}

// Whether 15 significant digits read back as the same double, so that it can be shown with them
// rather than with the 17 that always do. The 15 digits make an integer m below 2^53, and
// m * 10^e for |e| at most 22 is rounded once, as a reader of the text rounds it.
bool fifteenDigitsSuffice(double value) {
    static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (!std::isfinite(value)) return true;
    char text[32];
    std::snprintf(text, sizeof text, "%.14e", std::fabs(value));  // d.dddddddddddddde+XX
    int64_t digits = 0;
    const char* at = text;
    for (; *at != 'e'; ++at) {
        if (*at != '.') digits = digits * 10 + (*at - '0');
    }
    int exponent = std::atoi(at + 1) - 14;
    if (exponent < -22 || exponent > 22) return false;
    double back = static_cast<double>(digits);
    back = exponent < 0 ? back / kPowersOfTen[-exponent] : back * kPowersOfTen[exponent];
    return back == std::fabs(value);
}

// What a well-formed value of the recorded type is, for the end of its first line.
std::string describe(const uint8_t* at, uint8_t type) {
    char text[64];
    switch (type) {
        case kTypeInt32:
            std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(loadWord(at)));
            return text;
        case kTypeString16:
            return loadWord(at) == 0xFFFFFFFF ? "absent string" : quotedString16(at);
        case kTypeObject:
            return describeObject(at);
        case kTypeInt64:
            std::snprintf(text, sizeof text, "int64 %" PRId64,
                          static_cast<int64_t>(loadDoubleWord(at)));
            return text;
        case kTypeBool:
            return loadWord(at) != 0 ? "bool true" : "bool false";
        case kTypeDouble: {
            auto value = std::bit_cast<double>(loadDoubleWord(at));
            std::snprintf(text, sizeof text, "double %.*g", fifteenDigitsSuffice(value) ? 15 : 17,
                          value);
            return text;
        }
        case kTypeByteArray: {
            uint32_t size = loadWord(at);
            std::snprintf(text, sizeof text, "byte array, %u byte%s", size, size == 1 ? "" : "s");
            return text;
        }
        case kTypeUtf8: {
            String16 units(reinterpret_cast<const char*>(at + 4), loadWord(at));
            return "utf8 " + quoted(std::u16string(units.data(), units.size()));
        }
        default:
            return std::string();
    }
}

}  // namespace

void Parcel::print(TextOutput& out, uint32_t /*flags*/) const {
    if (bytes_.empty()) {
        out << "Parcel(empty)";
        return;
    }
    char head[64];
    std::snprintf(head, sizeof head, "Parcel(%zu bytes", bytes_.size());
    out << head;
    if (!objects_.empty()) {
        std::snprintf(head, sizeof head, ", %zu object reference%s", objects_.size(),
                      objects_.size() == 1 ? "" : "s");
        out << head;
    }
    out << (inferred_ ? ", types inferred)" : ")");
    if (inferred_) {
        printInferred(out);
    } else {
        printTyped(out);
    }
}

void Parcel::printTyped(TextOutput& out) const {
    const uint8_t* base = bytes_.data();
    size_t offset = 0;
    for (uint8_t entry : types_) {
        uint8_t type = typeOf(entry);
        for (size_t value = 0; value < runOf(entry); ++value) {
            size_t size = valueSize(offset, type);
            if (size == 0) return;  // never: a table is checked whole when it is received
            if (type == kTypeToken) {
                printLine(out, base, offset, 4, "interface token");
                printLine(out, base, offset + 4, size - 4, quotedString16(base + offset + 4));
            } else {
                printLine(out, base, offset, size, describe(base + offset, type));
            }
            offset += size;
        }
    }
}

// Without a table each value is what its bytes look like: an interface token, an object
// reference where the object table says, a string where a length is followed by as many
// units that show as text, and otherwise an int32.
void Parcel::printInferred(TextOutput& out) const {
    const uint8_t* base = bytes_.data();
    size_t nextObject = 0;
    size_t offset = 0;
    while (offset < bytes_.size()) {
        size_t limit = nextObject < objects_.size() ? objects_[nextObject] : bytes_.size();
        if (offset == limit) {
            size_t size = objectRecordSize(offset);
            printLine(out, base, offset, size, describeObject(base + offset));
            offset += size;
            ++nextObject;
            continue;
        }
        std::string text;
        if (loadWord(base + offset) == kTokenMarker &&
            printableString16(base, offset + 4, limit, &text) != 0) {
            printLine(out, base, offset, 4, "interface token");
            offset += 4;
            size_t size = printableString16(base, offset, limit, &text);
            printLine(out, base, offset, size, text);
            offset += size;
        } else if (size_t size = printableString16(base, offset, limit, &text); size != 0) {
            printLine(out, base, offset, size, text);
            offset += size;
        } else {
            char value[16];
            std::snprintf(value, sizeof value, "%d", static_cast<int32_t>(loadWord(base + offset)));
            printLine(out, base, offset, 4, value);
            offset += 4;
        }
    }
}

}  // namespace kelvo
