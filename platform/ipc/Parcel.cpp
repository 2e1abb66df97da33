// Parcel: encoding, checked decoding and printing of parcel values.
#include "platform/ipc/Parcel.h"

#include <cstdio>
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

}  // namespace

bool Parcel::reserve(size_t more) {
    if (error_ != OK) return false;
    if (more > kMaxParcelBytes - bytes_.size()) {
        error_ = TOO_LARGE;
        return false;
    }
    return true;
}

void Parcel::putWord(uint32_t value) {
    uint8_t word[4];
    storeWord(word, value);
    bytes_.insert(bytes_.end(), word, word + 4);
}

StatusCode Parcel::writeInt32(int32_t value) {
    if (!reserve(4)) return error_;
    putWord(static_cast<uint32_t>(value));
    return OK;
}

StatusCode Parcel::writeString16(const String16& text) {
    if (!reserve(string16WireSize(text.size()))) return error_;
    putWord(static_cast<uint32_t>(text.size()));
    size_t start = bytes_.size();
    bytes_.resize(start + padded((text.size() + 1) * 2), 0);
    for (size_t i = 0; i < text.size(); ++i) {
        bytes_[start + 2 * i] = static_cast<uint8_t>(text[i]);
        bytes_[start + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return OK;
}

StatusCode Parcel::writeInterfaceToken(const String16& descriptor) {
    if (!reserve(4 + string16WireSize(descriptor.size()))) return error_;
    putWord(kTokenMarker);
    return writeString16(descriptor);
}

StatusCode Parcel::writeStrongBinder(const sp<IBinder>& object) {
    if (object == nullptr) {
        if (!reserve(kNullRecordSize)) return error_;
        objects_.push_back(static_cast<uint32_t>(bytes_.size()));
        putWord(kObjectMarker);
        putWord(kNullObject);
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
    size_t start = bytes_.size();
    bytes_.resize(start + padded(address.socketName.size()), 0);
    std::memcpy(bytes_.data() + start, address.socketName.data(), address.socketName.size());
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
    return OK;
}

StatusCode Parcel::readInt32(int32_t* value) const {
    if (dataAvail() < 4 || position_ % 4 != 0) return NOT_ENOUGH_DATA;
    *value = static_cast<int32_t>(loadWord(bytes_.data() + position_));
    position_ += 4;
    return OK;
}

StatusCode Parcel::readString16(String16* text, bool* absent) const {
    size_t start = position_;
    int32_t length = 0;
    if (StatusCode status = readInt32(&length); status != OK) return status;
    if (length == -1) {
        *text = String16();
        if (absent != nullptr) *absent = true;
        return OK;
    }
    position_ = start;
    if (length < -1) return BAD_VALUE;
    // Compare against what is left before computing the size, so a huge length cannot
    // overflow or cause a large allocation.
    size_t units = static_cast<size_t>(length);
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
    size_t start = position_;
    int32_t marker = 0;
    if (StatusCode status = readInt32(&marker); status != OK) return status;
    if (static_cast<uint32_t>(marker) != kTokenMarker) {
        position_ = start;
        return BAD_VALUE;
    }
    bool absent = false;
    String16 text;
    StatusCode status = readString16(&text, &absent);
    if (status != OK || absent) {
        position_ = start;
        return status != OK ? status : BAD_VALUE;
    }
    *descriptor = text;
    return OK;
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
    return OK;
}

StatusCode Parcel::readStrongBinder(sp<IBinder>* object) const {
    ObjectAddress address;
    bool isNull = true;
    if (StatusCode status = readObjectAddress(&address, &isNull); status != OK) return status;
    *object = isNull ? sp<IBinder>() : sp<IBinder>(new RemoteBinder(address));
    return OK;
}

StatusCode Parcel::setData(const uint8_t* bytes, size_t size, const uint32_t* offsets,
                           size_t count) {
    clear();
    if (size > kMaxParcelBytes) return TOO_LARGE;
    if (size % 4 != 0 || count > size / kNullRecordSize) return BAD_MESSAGE;
    if (size > 0) bytes_.assign(bytes, bytes + size);
    return checkObjects(offsets, count);
}

StatusCode Parcel::adoptData(std::vector<uint8_t>&& bytes, const uint32_t* offsets, size_t count) {
    clear();
    if (bytes.size() > kMaxParcelBytes) return TOO_LARGE;
    if (bytes.size() % 4 != 0 || count > bytes.size() / kNullRecordSize) return BAD_MESSAGE;
    bytes_ = std::move(bytes);
    return checkObjects(offsets, count);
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

void Parcel::clear() {
    bytes_.clear();
    objects_.clear();
    position_ = 0;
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

// Units that would act on the terminal or on the order of the text around them rather than
// show: C0 and C1 controls, DEL, and the bidirectional embeddings, overrides and isolates.
bool actsOnDisplay(char16_t unit) {
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || (unit >= 0x202A && unit <= 0x202E) ||
           (unit >= 0x2066 && unit <= 0x2069);
}

// The text in double quotes, with '\' and '"' escaped and every unit that acts on the display
// written as \uXXXX.
std::string quoted(const std::u16string& units) {
    std::string text(1, '"');
    size_t runStart = 0;
    auto flushRun = [&](size_t end) {
        if (end > runStart) text += utf8FromUtf16(units.data() + runStart, end - runStart);
    };
    for (size_t i = 0; i < units.size(); ++i) {
        char16_t unit = units[i];
        if (!actsOnDisplay(unit) && unit != u'\\' && unit != u'"') continue;
        flushRun(i);
        runStart = i + 1;
        if (unit == u'\\' || unit == u'"') {
            text.push_back('\\');
            text.push_back(static_cast<char>(unit));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
            text += escape;
        }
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
    out << ")";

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
