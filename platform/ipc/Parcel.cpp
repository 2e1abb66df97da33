// Parcel: encoding and checked decoding of parcel values.
#include "platform/ipc/Parcel.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/ipc/ByteOrder.h"
#include "platform/ipc/ParcelFormat.h"
#include "platform/ipc/ParcelImpl.h"
#include "platform/ipc/RemoteBinder.h"
#include "platform/text/Unicode.h"

namespace kelvo {

// The room is compared by subtracting from the limit, so more + size cannot overflow. Once error_
// is set, this and every later write fail with that first error.
bool Parcel::Impl::reserve(size_t more) {
    if (error_ != OK) return false;
    if (more > kMaxParcelBytes - bytes_.size()) {
        error_ = TOO_LARGE;
        return false;
    }
    return true;
}

// Each table entry packs a type with a run length counted in steps of 0x10. Consecutive values of
// one type share an entry until the run reaches kLongestRun. A parcel without a table, where
// inferred_ is set, records nothing.
inline void Parcel::Impl::record(uint8_t type) {
    if (inferred_) return;
    if (!types_.empty() && typeOf(types_.back()) == type && types_.back() < kLongestRun) {
        types_.back() = static_cast<uint8_t>(types_.back() + 0x10);  // one more in the run
        return;
    }
    if (types_.capacity() == 0) types_.reserve(16);  // one allocation for a small parcel
    types_.push_back(type);
}

void Parcel::Impl::putWord(uint32_t value) {
    uint8_t word[4];
    storeWord(word, value);
    bytes_.insert(bytes_.end(), word, word + 4);
}

// A length word, then the units low byte first. resize zero-fills, which gives the terminator unit
// and the padding. Example: two units take 3 * 2 = 6 bytes, padded to 8, plus the 4-byte word.
void Parcel::Impl::putString16(const String16& text) {
    putWord(static_cast<uint32_t>(text.size()));
    size_t start = bytes_.size();
    bytes_.resize(start + padded((text.size() + 1) * 2), 0);
    for (size_t i = 0; i < text.size(); ++i) {
        bytes_[start + 2 * i] = static_cast<uint8_t>(text[i]);
        bytes_[start + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
}

// room may exceed size. The extra bytes stay zero from resize, so the padding is always zero.
void Parcel::Impl::putPadded(const uint8_t* bytes, size_t size, size_t room) {
    size_t start = bytes_.size();
    bytes_.resize(start + room, 0);
    if (size > 0) std::memcpy(bytes_.data() + start, bytes, size);
}

StatusCode Parcel::Impl::writeInt32(int32_t value) {
    if (!reserve(4)) return error_;
    putWord(static_cast<uint32_t>(value));
    record(kTypeInt32);
    return OK;
}

StatusCode Parcel::Impl::writeString16(const String16& text) {
    if (!reserve(string16WireSize(text.size()))) return error_;
    putString16(text);
    record(kTypeString16);
    return OK;
}

StatusCode Parcel::Impl::writeInterfaceToken(const String16& descriptor) {
    if (!reserve(4 + string16WireSize(descriptor.size()))) return error_;
    putWord(kTokenMarker);
    putString16(descriptor);
    record(kTypeToken);
    return OK;
}

// A null object is a short record with only the marker and kNullObject, and carries no object.
StatusCode Parcel::Impl::writeStrongBinder(const sp<IBinder>& object) {
    if (object == nullptr) {
        if (!reserve(kNullRecordSize)) return error_;
        objects_.push_back(static_cast<uint32_t>(bytes_.size()));
        putWord(kObjectMarker);
        putWord(kNullObject);
        record(kTypeObject);
        return OK;
    }
    ObjectAddress address;
    // The address is only asked for while the parcel has no error, so an earlier error is the one
    // reported. BAD_VALUE from peerAddress becomes UNREACHABLE_OBJECT.
    if (error_ == OK) {
        StatusCode reached = object->peerAddress(&address);
        if (reached != OK) error_ = reached == BAD_VALUE ? UNREACHABLE_OBJECT : reached;
    }
    if (error_ != OK) return error_;
    StatusCode status = writeObjectAddress(address);
    // carried_ keeps the written object referenced for as long as the parcel holds its record.
    if (status == OK) carried_.push_back(object);
    return status;
}

StatusCode Parcel::Impl::writeObjectAddress(const ObjectAddress& address) {
    // An empty or overlong socket name sets BAD_VALUE, unless an earlier error is already set.
    if (address.socketName.empty() || address.socketName.size() > kMaxSocketName) {
        if (error_ == OK) error_ = BAD_VALUE;
        return error_;
    }
    if (!reserve(kRemoteRecordHead + padded(address.socketName.size()))) return error_;
    // The offset recorded is that of the marker word, which is where readers and objectRecordSize
    // expect a record to start.
    objects_.push_back(static_cast<uint32_t>(bytes_.size()));
    putWord(kObjectMarker);
    putWord(kRemoteObject);
    // Record layout: marker, kind, token low and high words, object id, pid, uid, name length at
    // +28, then the name from kRemoteRecordHead. The readers use these same offsets.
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

StatusCode Parcel::Impl::writeInt64(int64_t value) {
    if (!reserve(8)) return error_;
    // The low word goes first, as in writeDouble and the region size.
    putWord(static_cast<uint32_t>(value));
    putWord(static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
    record(kTypeInt64);
    return OK;
}

StatusCode Parcel::Impl::writeBool(bool value) {
    if (!reserve(4)) return error_;
    putWord(value ? 1 : 0);
    record(kTypeBool);
    return OK;
}

StatusCode Parcel::Impl::writeDouble(double value) {
    if (!reserve(8)) return error_;
    auto bits = std::bit_cast<uint64_t>(value);
    putWord(static_cast<uint32_t>(bits));
    putWord(static_cast<uint32_t>(bits >> 32));
    record(kTypeDouble);
    return OK;
}

StatusCode Parcel::Impl::writeByteArray(const uint8_t* bytes, size_t size) {
    // Checked before it is padded, so that no size can wrap around.
    if (size > kMaxParcelBytes) {
        if (error_ == OK) error_ = TOO_LARGE;
        return error_;
    }
    // 4 is the length word. Example: 5 bytes are written as a word of 5 and 8 padded bytes.
    if (!reserve(4 + padded(size))) return error_;
    putWord(static_cast<uint32_t>(size));
    putPadded(bytes, size, padded(size));
    record(kTypeByteArray);
    return OK;
}

StatusCode Parcel::Impl::writeUtf8String(std::string_view text) {
    if (text.size() > kMaxParcelBytes) {
        if (error_ == OK) error_ = TOO_LARGE;
        return error_;
    }
    // The room includes a zero terminator. Example: "abc" needs 3 + 1 = 4 bytes, and "hello" needs
    // 6, padded to 8. Room is checked before the UTF-8 check, so an oversized text reports
    // TOO_LARGE, not BAD_VALUE.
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

// Delegates to assignment, so a copy owns duplicates of the descriptors, not the same numbers.
ParcelDescriptors::ParcelDescriptors(const ParcelDescriptors& other) { *this = other; }

ParcelDescriptors& ParcelDescriptors::operator=(const ParcelDescriptors& other) {
    if (this == &other) return *this;
    std::vector<UniqueFd> copies;
    copies.reserve(other.fds.size());
    for (const UniqueFd& fd : other.fds) {
        // One that cannot be duplicated (the process is out of descriptors) is as one handed
        // over: a read of it fails.
        copies.emplace_back(fd.valid() ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
    }
    fds = std::move(copies);
    return *this;
}

// The record's third word is the descriptor's index in descriptors_.fds. A region record adds its
// 64-bit size, low word first. When a check fails, fd goes out of scope and is closed here.
StatusCode Parcel::Impl::putDescriptor(uint32_t kind, UniqueFd fd, uint64_t size) {
    if (error_ != OK) return error_;
    if (!fd.valid()) {
        error_ = BAD_VALUE;
        return error_;
    }
    if (descriptors_.fds.size() >= kMaxParcelDescriptors) {
        error_ = TOO_LARGE;
        return error_;
    }
    const bool region = kind == kRegionObject;
    if (!reserve(region ? kRegionRecordSize : kDescriptorRecordSize)) return error_;
    objects_.push_back(static_cast<uint32_t>(bytes_.size()));
    putWord(kObjectMarker);
    putWord(kind);
    putWord(static_cast<uint32_t>(descriptors_.fds.size()));
    if (region) {
        putWord(static_cast<uint32_t>(size));
        putWord(static_cast<uint32_t>(size >> 32));
    }
    descriptors_.fds.push_back(std::move(fd));
    record(region ? kTypeRegion : kTypeDescriptor);
    return OK;
}

StatusCode Parcel::Impl::writeFileDescriptor(int fd) {
    // The parcel keeps a close-on-exec duplicate, and the caller keeps its own fd. A negative fd,
    // or a failed duplication, reaches putDescriptor as invalid and gives BAD_VALUE.
    UniqueFd copy(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
    return putDescriptor(kDescriptorObject, std::move(copy), 0);
}

StatusCode Parcel::Impl::writeRegion(SharedRegion& region) {
    // The region is sealed before it is shared. Once there is an error, no duplicate is made, and
    // putDescriptor returns that error.
    if (error_ == OK && region.seal() != OK) error_ = BAD_VALUE;
    UniqueFd copy(error_ == OK ? ::fcntl(region.fd(), F_DUPFD_CLOEXEC, 0) : -1);
    return putDescriptor(kRegionObject, std::move(copy), region.size());
}

StatusCode Parcel::Impl::appendFrom(const Impl& other) {
    // Errors pass along: an error of the other parcel becomes this one's unless this one already
    // has its own. Too many descriptors in total sets TOO_LARGE, and reserve then refuses.
    if (other.error_ != OK && error_ == OK) error_ = other.error_;
    if (error_ == OK &&
        descriptors_.fds.size() + other.descriptors_.fds.size() > kMaxParcelDescriptors) {
        error_ = TOO_LARGE;
    }
    if (!reserve(other.bytes_.size())) return error_;
    carried_.insert(carried_.end(), other.carried_.begin(), other.carried_.end());
    auto base = static_cast<uint32_t>(bytes_.size());
    auto firstIndex = static_cast<uint32_t>(descriptors_.fds.size());
    size_t objectCount = other.objects_.size();
    size_t size = other.bytes_.size();
    // Copied before anything grows, so that appending a parcel to itself copies what it held.
    ParcelDescriptors copies = other.descriptors_;
    if (size > 0) {
        // Sized first, so that appending a parcel to itself copies from storage that stays put.
        bytes_.resize(base + size);
        std::memcpy(bytes_.data() + base, other.bytes_.data(), size);
    }
    objects_.reserve(objects_.size() + objectCount);
    for (size_t i = 0; i < objectCount; ++i) {
        // The appended offsets all lie past this parcel's own bytes. objects_ therefore stays
        // ascending, which the binary search in descriptorAt needs.
        uint32_t offset = base + other.objects_[i];
        objects_.push_back(offset);
        // The descriptors appended come after this parcel's own: their records say so.
        if (objectKind(offset) >= kDescriptorObject) {
            uint8_t* index = bytes_.data() + offset + 8;
            // Example: this parcel holds 2 descriptors, so a record of the other parcel with index
            // 0 is rewritten as index 2, matching where its copy lands.
            storeWord(index, loadWord(index) + firstIndex);
        }
    }
    for (UniqueFd& fd : copies.fds) descriptors_.fds.push_back(std::move(fd));
    if (other.inferred_ && size > 0) {
        // Values of unknown types: the whole parcel's are unknown from now on.
        inferred_ = true;
        types_.clear();
    } else if (!inferred_) {
        // The runs are joined as they are, without merging a run that ends this table with one
        // that starts the other. An entry may therefore stand beside another of the same type.
        size_t have = types_.size();
        size_t more = other.types_.size();
        types_.resize(have + more);  // sized first, as the bytes are
        if (more > 0) std::memcpy(types_.data() + have, other.types_.data(), more);
    }
    return OK;
}

// Counts one value within the current run. At the run's end, it moves to the first value of the
// next entry.
inline void Parcel::Impl::stepEntry() const {
    if (++within_ == runOf(types_[entry_])) {
        ++entry_;
        within_ = 0;
    }
}

// The cursor (entry_, within_, entryOffset_) remembers where one value starts. The walk goes
// forward from it, so reads in order cost little. Returns 0 when offset falls inside a value or
// past the table.
uint8_t Parcel::Impl::typeAt(size_t offset) const {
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

inline StatusCode Parcel::Impl::expect(uint8_t type) const {
    // A parcel without a type table reads any type at any place; only the byte checks of each read
    // apply.
    if (inferred_) return OK;
    if (position_ >= bytes_.size()) return NOT_ENOUGH_DATA;
    // Reads in order find their value where the last one ended.
    uint8_t found = position_ == entryOffset_ && entry_ < types_.size() ? typeOf(types_[entry_])
                                                                        : typeAt(position_);
    return found == type ? OK : BAD_TYPE;
}

// Only a successful read moves the cursor, by one value, to the new position. A failed read leaves
// both where they were, so the same place can be read again as another type.
inline StatusCode Parcel::Impl::passed(StatusCode status) const {
    if (status == OK && !inferred_) {
        stepEntry();
        entryOffset_ = position_;
    }
    return status;
}

inline StatusCode Parcel::Impl::readWord(uint32_t* value) const {
    // A misaligned position reports NOT_ENOUGH_DATA, and the position moves only on success.
    if (dataAvail() < 4 || position_ % 4 != 0) return NOT_ENOUGH_DATA;
    *value = loadWord(bytes_.data() + position_);
    position_ += 4;
    return OK;
}

inline StatusCode Parcel::Impl::readDoubleWord(uint64_t* value) const {
    if (dataAvail() < 8 || position_ % 4 != 0) return NOT_ENOUGH_DATA;
    *value = loadDoubleWord(bytes_.data() + position_);
    position_ += 8;
    return OK;
}

StatusCode Parcel::Impl::readInt32(int32_t* value) const {
    uint32_t word = 0;
    StatusCode status = expect(kTypeInt32);
    if (status == OK) status = readWord(&word);
    if (status == OK) *value = static_cast<int32_t>(word);
    return passed(status);
}

StatusCode Parcel::Impl::readString16(String16* text, bool* absent) const {
    StatusCode status = expect(kTypeString16);
    // An int32 -1 is an absent string on the wire, whatever the table calls it.
    if (status == BAD_TYPE && expect(kTypeInt32) == OK && dataAvail() >= 4 &&
        loadWord(bytes_.data() + position_) == 0xFFFFFFFF) {
        status = OK;
    }
    if (status != OK) return status;
    // When the word was an int32 -1, passed steps the cursor over that int32 entry, as over any
    // other value.
    return passed(readString16Value(text, absent));
}

StatusCode Parcel::Impl::readString16Value(String16* text, bool* absent) const {
    size_t start = position_;
    uint32_t word = 0;
    if (StatusCode status = readWord(&word); status != OK) return status;
    auto length = static_cast<int32_t>(word);
    // The absent case is taken before the position is reset, so an absent string uses up exactly
    // its length word.
    if (length == -1) {
        *text = String16();
        if (absent != nullptr) *absent = true;
        return OK;
    }
    // Every failure below leaves the position at the start, so nothing has been consumed.
    position_ = start;
    if (length < -1) return BAD_VALUE;
    // Compare against what is left before computing the size, so a huge length cannot
    // overflow or cause a large allocation.
    auto units = static_cast<size_t>(length);
    if (units > dataAvail() / 2) return NOT_ENOUGH_DATA;
    // This counts the length word too. Example: 2 units are 4 + 8 = 12 bytes.
    size_t wireSize = string16WireSize(units);
    if (wireSize > dataAvail()) return NOT_ENOUGH_DATA;
    const uint8_t* at = bytes_.data() + start + 4;
    std::u16string decoded(units, u'\0');
    for (size_t i = 0; i < units; ++i) {
        decoded[i] = static_cast<char16_t>(at[2 * i] | at[2 * i + 1] << 8);
    }
    // The terminator unit lies inside wireSize and must be zero, or the string is refused.
    if ((at[2 * units] | at[2 * units + 1]) != 0) return BAD_VALUE;  // missing terminator
    *text = String16(decoded.data(), units);
    if (absent != nullptr) *absent = false;
    position_ = start + wireSize;
    return OK;
}

// Any failure yields an empty string, which looks the same as an empty one read correctly. The
// status form tells the two apart.
String16 Parcel::Impl::readString16() const {
    String16 text;
    if (readString16(&text) != OK) return String16();
    return text;
}

StatusCode Parcel::Impl::readInterfaceToken(String16* descriptor) const {
    if (StatusCode status = expect(kTypeToken); status != OK) return status;
    size_t start = position_;
    uint32_t marker = 0;
    if (StatusCode status = readWord(&marker); status != OK) return status;
    // A missing marker word puts the position back, so the bytes can be read as something else.
    if (marker != kTokenMarker) {
        position_ = start;
        return BAD_VALUE;
    }
    bool absent = false;
    String16 text;
    StatusCode status = readString16Value(&text, &absent);
    // A token needs a present descriptor: an absent string here is BAD_VALUE.
    if (status != OK || absent) {
        position_ = start;
        return status != OK ? status : BAD_VALUE;
    }
    *descriptor = text;
    return passed(OK);
}

bool Parcel::Impl::checkInterfaceToken(const String16& descriptor) const {
    size_t start = position_;
    String16 token;
    if (readInterfaceToken(&token) == OK && token == descriptor) return true;
    // After a token that was read but differs, the cursor lies past the position. typeAt then
    // rescans from the start, so later reads still find their types.
    position_ = start;
    return false;
}

size_t Parcel::Impl::objectRecordSize(size_t offset) const {
    // Returns 0 for anything that is not a whole, well-formed record. That covers a misaligned or
    // out-of-range offset, a wrong marker, an unknown kind, a region size of 0 or above
    // SharedRegion::kMaxBytes, a name length of 0 or above kMaxSocketName, and a record running
    // past the bytes. The offset is checked first, so the subtractions cannot wrap.
    if (offset % 4 != 0 || offset > bytes_.size() || bytes_.size() - offset < kNullRecordSize) {
        return 0;
    }
    const uint8_t* at = bytes_.data() + offset;
    if (loadWord(at) != kObjectMarker) return 0;
    uint32_t kind = loadWord(at + 4);
    if (kind == kNullObject) return kNullRecordSize;
    if (kind == kDescriptorObject || kind == kRegionObject) {
        size_t size = kind == kRegionObject ? kRegionRecordSize : kDescriptorRecordSize;
        if (bytes_.size() - offset < size) return 0;
        if (kind == kRegionObject) {
            uint64_t regionSize = loadDoubleWord(at + 12);
            if (regionSize == 0 || regionSize > SharedRegion::kMaxBytes) return 0;
        }
        return size;
    }
    if (kind != kRemoteObject || bytes_.size() - offset < kRemoteRecordHead) return 0;
    uint32_t nameLength = loadWord(at + 28);
    if (nameLength == 0 || nameLength > kMaxSocketName) return 0;
    size_t size = kRemoteRecordHead + padded(nameLength);
    return size <= bytes_.size() - offset ? size : 0;
}

// It checks no bounds. Every caller here passes an offset that objectRecordSize accepted, or one
// held in objects_.
uint32_t Parcel::Impl::objectKind(size_t offset) const {
    return loadWord(bytes_.data() + offset + 4);
}

StatusCode Parcel::Impl::readObjectAddress(ObjectAddress* address, bool* isNull) const {
    if (StatusCode status = expect(kTypeObject); status != OK) return status;
    size_t size = objectRecordSize(position_);
    if (size == 0) return dataAvail() < kNullRecordSize ? NOT_ENOUGH_DATA : BAD_VALUE;
    // Descriptor and region kinds come after kRemoteObject. A reference read of one is BAD_TYPE,
    // which keeps its descriptor out of reach of this reader.
    if (objectKind(position_) > kRemoteObject) return BAD_TYPE;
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
    // The position moves only once the whole record has been checked and decoded.
    position_ += size;
    return passed(OK);
}

StatusCode Parcel::Impl::descriptorAt(uint8_t type, uint32_t kind, size_t* index) const {
    if (StatusCode status = expect(type); status != OK) return status;
    size_t size = objectRecordSize(position_);
    if (size == 0) return dataAvail() < kDescriptorRecordSize ? NOT_ENOUGH_DATA : BAD_VALUE;
    // Only where the object table has a record: bytes that look like one are not.
    if (!std::binary_search(objects_.begin(), objects_.end(), static_cast<uint32_t>(position_))) {
        return BAD_VALUE;
    }
    // kind tells a plain descriptor from a region, so a region cannot be read as a file
    // descriptor, and the other way round.
    if (objectKind(position_) != kind) return BAD_TYPE;
    *index = loadWord(bytes_.data() + position_ + 8);
    // The index must name a descriptor still held. A slot already read out is invalid, so reading
    // the same record twice gives BAD_VALUE.
    if (*index >= descriptors_.fds.size() || !descriptors_.fds[*index].valid()) return BAD_VALUE;
    return OK;
}

StatusCode Parcel::Impl::readFileDescriptor(UniqueFd* fd) const {
    size_t index = 0;
    if (StatusCode status = descriptorAt(kTypeDescriptor, kDescriptorObject, &index);
        status != OK) {
        return status;
    }
    *fd = std::move(descriptors_.fds[index]);
    position_ += kDescriptorRecordSize;
    return passed(OK);
}

StatusCode Parcel::Impl::readRegion(SharedRegion* region) const {
    size_t index = 0;
    if (StatusCode status = descriptorAt(kTypeRegion, kRegionObject, &index); status != OK) {
        return status;
    }
    uint64_t size = loadDoubleWord(bytes_.data() + position_ + 12);
    // adoptSealed takes the descriptor from its slot. On failure the position and the cursor stay
    // put.
    if (StatusCode status = SharedRegion::adoptSealed(&descriptors_.fds[index], size, region);
        status != OK) {
        return status;
    }
    position_ += kRegionRecordSize;
    return passed(OK);
}

// Only remote records make proxies; null and descriptor records are skipped. Each proxy is
// acquired and kept in carried_, so the references last as long as the parcel.
void Parcel::Impl::holdReferences() {
    for (uint32_t offset : objects_) {
        const uint8_t* at = bytes_.data() + offset;
        if (loadWord(at + 4) != kRemoteObject) continue;
        ObjectAddress address;
        address.hostToken = loadDoubleWord(at + 8);
        address.objectId = loadWord(at + 16);
        address.pid = static_cast<pid_t>(loadWord(at + 20));
        address.uid = static_cast<uid_t>(loadWord(at + 24));
        address.socketName.assign(reinterpret_cast<const char*>(at + kRemoteRecordHead),
                                  loadWord(at + 28));
        sp<RemoteBinder> proxy = new RemoteBinder(address);
        proxy->acquire();
        carried_.push_back(proxy);
    }
}

StatusCode Parcel::Impl::readStrongBinder(sp<IBinder>* object) const {
    ObjectAddress address;
    bool isNull = true;
    if (StatusCode status = readObjectAddress(&address, &isNull); status != OK) return status;
    *object = isNull ? sp<IBinder>() : sp<IBinder>(new RemoteBinder(address));
    return OK;
}

StatusCode Parcel::Impl::readInt64(int64_t* value) const {
    uint64_t bits = 0;
    StatusCode status = expect(kTypeInt64);
    if (status == OK) status = readDoubleWord(&bits);
    if (status == OK) *value = static_cast<int64_t>(bits);
    return passed(status);
}

StatusCode Parcel::Impl::readBool(bool* value) const {
    if (StatusCode status = expect(kTypeBool); status != OK) return status;
    if (dataAvail() < 4 || position_ % 4 != 0) return NOT_ENOUGH_DATA;
    uint32_t word = loadWord(bytes_.data() + position_);
    // Only 0 and 1 are booleans; any other word is BAD_VALUE with the position unchanged.
    if (word > 1) return BAD_VALUE;
    *value = word == 1;
    position_ += 4;
    return passed(OK);
}

StatusCode Parcel::Impl::readDouble(double* value) const {
    uint64_t bits = 0;
    StatusCode status = expect(kTypeDouble);
    if (status == OK) status = readDoubleWord(&bits);
    if (status == OK) *value = std::bit_cast<double>(bits);
    return passed(status);
}

StatusCode Parcel::Impl::readByteArray(std::vector<uint8_t>* bytes) const {
    if (StatusCode status = expect(kTypeByteArray); status != OK) return status;
    if (dataAvail() < 4 || position_ % 4 != 0) return NOT_ENOUGH_DATA;
    const uint8_t* at = bytes_.data() + position_;
    auto length = static_cast<int32_t>(loadWord(at));
    if (length < 0) return BAD_VALUE;
    auto size = static_cast<size_t>(length);
    // The length is compared with what is left before padded() is used, so the padding cannot
    // wrap. Example: 5 bytes take 4 + 8 = 12.
    if (size > dataAvail() - 4 || 4 + padded(size) > dataAvail()) return NOT_ENOUGH_DATA;
    bytes->assign(at + 4, at + 4 + size);
    position_ += 4 + padded(size);
    return passed(OK);
}

StatusCode Parcel::Impl::readUtf8String(std::string* text) const {
    if (StatusCode status = expect(kTypeUtf8); status != OK) return status;
    if (dataAvail() < 4 || position_ % 4 != 0) return NOT_ENOUGH_DATA;
    const uint8_t* at = bytes_.data() + position_;
    auto length = static_cast<int32_t>(loadWord(at));
    if (length < 0) return BAD_VALUE;
    auto size = static_cast<size_t>(length);
    // >= leaves room for the terminator byte, which must be zero. The text must also be
    // well-formed UTF-8.
    if (size >= dataAvail() - 4 || 4 + padded(size + 1) > dataAvail()) return NOT_ENOUGH_DATA;
    const char* chars = reinterpret_cast<const char*>(at + 4);
    if (at[4 + size] != 0 || !isWellFormedUtf8(chars, size)) return BAD_VALUE;
    text->assign(chars, size);
    position_ += 4 + padded(size + 1);
    return passed(OK);
}

// Gives the bytes a value of this type takes at offset, or 0 when it would be malformed or
// overrun. checkTypes and typeAt walk the values with it.
size_t Parcel::Impl::valueSize(size_t offset, uint8_t type) const {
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
            // The object type covers null and remote references only. Descriptor and region
            // records have their own types.
            return objectRecordSize(offset) != 0 && objectKind(offset) <= kRemoteObject
                       ? objectRecordSize(offset)
                       : 0;
        case kTypeDescriptor:
        case kTypeRegion: {
            size_t size = objectRecordSize(offset);
            uint32_t kind = type == kTypeRegion ? kRegionObject : kDescriptorObject;
            return size != 0 && objectKind(offset) == kind ? size : 0;
        }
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

StatusCode Parcel::Impl::setData(const uint8_t* bytes, size_t size, const uint32_t* offsets,
                                 size_t count, const uint8_t* types, size_t typeCount) {
    // Cleared first, so a refused message leaves an empty parcel, not part of the last one.
    clear();
    if (size > kMaxParcelBytes) return TOO_LARGE;
    // Every record is at least kNullRecordSize bytes and every value at least one word, so larger
    // counts cannot fit and are refused before anything is checked.
    if (size % 4 != 0 || count > size / kNullRecordSize || typeCount > size / 4) {
        return BAD_MESSAGE;
    }
    if (size > 0) bytes_.assign(bytes, bytes + size);
    StatusCode status = checkObjects(offsets, count);
    if (status == OK) status = checkTypes(types, typeCount);
    if (status == OK && typeCount > 0) types_.assign(types, types + typeCount);
    // Bytes alone bring no descriptors: a record of one is announced and not sent.
    if (status == OK) status = checkDescriptors(std::vector<UniqueFd>());
    return status;
}

StatusCode Parcel::Impl::adoptData(std::vector<uint8_t>&& bytes, const uint32_t* offsets,
                                   size_t count, std::vector<uint8_t>&& types,
                                   std::vector<UniqueFd>&& descriptors) {
    clear();
    // The same checks as setData, taking ownership of the vectors instead of copying them.
    if (bytes.size() > kMaxParcelBytes) return TOO_LARGE;
    if (bytes.size() % 4 != 0 || count > bytes.size() / kNullRecordSize ||
        types.size() > bytes.size() / 4) {
        return BAD_MESSAGE;
    }
    bytes_ = std::move(bytes);
    StatusCode status = checkObjects(offsets, count);
    if (status == OK) status = checkTypes(types.data(), types.size());
    if (status == OK) types_ = std::move(types);
    if (status == OK) status = checkDescriptors(std::move(descriptors));
    return status;
}

StatusCode Parcel::Impl::checkDescriptors(std::vector<UniqueFd>&& descriptors) {
    // Descriptor and region records must number their descriptors 0, 1, 2 and so on, in table
    // order. Each needs one descriptor, the count must match exactly, and a region must be sealed
    // at its recorded size.
    size_t index = 0;
    bool wellFormed = descriptors.size() <= kMaxParcelDescriptors;
    for (size_t i = 0; i < objects_.size() && wellFormed; ++i) {
        uint32_t offset = objects_[i];
        uint32_t kind = objectKind(offset);
        if (kind < kDescriptorObject) continue;
        const uint8_t* at = bytes_.data() + offset;
        wellFormed =
            index < descriptors.size() && loadWord(at + 8) == index &&
            (kind != kRegionObject ||
             SharedRegion::checkSealed(descriptors[index].get(), loadDoubleWord(at + 12)) == OK);
        ++index;
    }
    if (!wellFormed || index != descriptors.size()) {
        clear();
        return BAD_MESSAGE;  // the descriptors close as they go
    }
    descriptors_.fds = std::move(descriptors);
    return OK;
}

StatusCode Parcel::Impl::checkObjects(const uint32_t* offsets, size_t count) {
    size_t nextFree = 0;
    for (size_t i = 0; i < count; ++i) {
        // Records must come in ascending order without overlap. Example: a record at 0 of 8 bytes
        // means the next must start at 8 or later. A parcel's objects_ is therefore sorted.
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
StatusCode Parcel::Impl::checkTypes(const uint8_t* types, size_t count) {
    if (count == 0) {
        // Without a table, a parcel with bytes is inferred and its reads skip type checks; an
        // empty one is not.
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
            bool isObject = type == kTypeObject || type == kTypeDescriptor || type == kTypeRegion;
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

// Everything goes, the error and the service error too. Dropping the descriptors closes them.
void Parcel::Impl::clear() {
    carried_.clear();
    descriptors_.fds.clear();
    charge_.reset();
    bytes_.clear();
    objects_.clear();
    types_.clear();
    inferred_ = false;
    position_ = 0;
    entry_ = 0;
    within_ = 0;
    entryOffset_ = 0;
    error_ = OK;
    serviceError_.reset();
}

// The parcel itself: its one pointer, and each operation handed to what it holds.

Parcel::~Parcel() { delete impl_; }

// The Impl is copied deeply, and a parcel never written stays without one.
Parcel::Parcel(const Parcel& other) : impl_(other.impl_ ? new Impl(*other.impl_) : nullptr) {}

Parcel& Parcel::operator=(const Parcel& other) {
    if (this != &other) {
        // The copy is made before the old Impl is deleted, so a copy that throws leaves this
        // parcel unchanged.
        Impl* copy = other.impl_ ? new Impl(*other.impl_) : nullptr;
        delete impl_;
        impl_ = copy;
    }
    return *this;
}

// The source is left without an Impl, so it reads as empty and makes a new one on its next write.
Parcel::Parcel(Parcel&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

Parcel& Parcel::operator=(Parcel&& other) noexcept {
    if (this != &other) {
        delete impl_;
        impl_ = std::exchange(other.impl_, nullptr);
    }
    return *this;
}

Parcel::Impl& Parcel::impl() const {
    // Storage is made on first use, even from a const method such as setDataPosition.
    if (impl_ == nullptr) impl_ = new Impl;
    return *impl_;
}

StatusCode Parcel::writeInt32(int32_t value) { return impl().writeInt32(value); }
StatusCode Parcel::writeString16(const String16& text) { return impl().writeString16(text); }
StatusCode Parcel::writeInterfaceToken(const String16& descriptor) {
    return impl().writeInterfaceToken(descriptor);
}
StatusCode Parcel::writeStrongBinder(const sp<IBinder>& object) {
    return impl().writeStrongBinder(object);
}
StatusCode Parcel::writeObjectAddress(const ObjectAddress& address) {
    return impl().writeObjectAddress(address);
}
StatusCode Parcel::writeInt64(int64_t value) { return impl().writeInt64(value); }
StatusCode Parcel::writeBool(bool value) { return impl().writeBool(value); }
StatusCode Parcel::writeDouble(double value) { return impl().writeDouble(value); }
StatusCode Parcel::writeByteArray(const uint8_t* bytes, size_t size) {
    return impl().writeByteArray(bytes, size);
}
StatusCode Parcel::writeUtf8String(std::string_view text) { return impl().writeUtf8String(text); }
StatusCode Parcel::writeFileDescriptor(int fd) { return impl().writeFileDescriptor(fd); }
StatusCode Parcel::writeRegion(SharedRegion& region) { return impl().writeRegion(region); }
StatusCode Parcel::appendFrom(const Parcel& other) {
    // Appending a parcel never written adds nothing, and reports this parcel's own error.
    if (other.impl_ == nullptr) return error();
    return impl().appendFrom(*other.impl_);
}
StatusCode Parcel::error() const { return impl_ ? impl_->error_ : OK; }

StatusCode Parcel::setServiceError(int32_t code, std::string_view message) {
    if (code == 0) return BAD_VALUE;
    // The cut steps back over continuation bytes (10xxxxxx) to the lead byte of the character that
    // would be split. Example: a 3-byte character whose lead sits one byte before the limit is
    // dropped whole.
    if (message.size() > kMaxErrorMessage) {
        size_t cut = kMaxErrorMessage;
        while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
        message = message.substr(0, cut);
    }
    if (!isWellFormedUtf8(message.data(), message.size())) return BAD_VALUE;
    Impl& parcel = impl();
    // The parcel is cleared so that it holds nothing but the error. The call returns
    // SERVICE_ERROR, not OK.
    parcel.clear();
    parcel.serviceError_ =
        std::make_shared<const ServiceError>(ServiceError{code, std::string(message)});
    return SERVICE_ERROR;
}

const ServiceError* Parcel::serviceError() const {
    return impl_ != nullptr ? impl_->serviceError_.get() : nullptr;
}

// Reads and looks of a parcel that was never written hold nothing and touch nothing: a const
// parcel makes no storage of its own, so that an empty one may be read from any thread.
StatusCode Parcel::readInt32(int32_t* value) const {
    return impl_ ? impl_->readInt32(value) : NOT_ENOUGH_DATA;
}
StatusCode Parcel::readString16(String16* text, bool* absent) const {
    return impl_ ? impl_->readString16(text, absent) : NOT_ENOUGH_DATA;
}
String16 Parcel::readString16() const { return impl_ ? impl_->readString16() : String16(); }
StatusCode Parcel::readInterfaceToken(String16* descriptor) const {
    return impl_ ? impl_->readInterfaceToken(descriptor) : NOT_ENOUGH_DATA;
}
bool Parcel::checkInterfaceToken(const String16& descriptor) const {
    return impl_ != nullptr && impl_->checkInterfaceToken(descriptor);
}
StatusCode Parcel::readStrongBinder(sp<IBinder>* object) const {
    return impl_ ? impl_->readStrongBinder(object) : NOT_ENOUGH_DATA;
}
StatusCode Parcel::readObjectAddress(ObjectAddress* address, bool* isNull) const {
    return impl_ ? impl_->readObjectAddress(address, isNull) : NOT_ENOUGH_DATA;
}
StatusCode Parcel::readInt64(int64_t* value) const {
    return impl_ ? impl_->readInt64(value) : NOT_ENOUGH_DATA;
}
StatusCode Parcel::readBool(bool* value) const {
    return impl_ ? impl_->readBool(value) : NOT_ENOUGH_DATA;
}
StatusCode Parcel::readDouble(double* value) const {
    return impl_ ? impl_->readDouble(value) : NOT_ENOUGH_DATA;
}
StatusCode Parcel::readByteArray(std::vector<uint8_t>* bytes) const {
    return impl_ ? impl_->readByteArray(bytes) : NOT_ENOUGH_DATA;
}
StatusCode Parcel::readUtf8String(std::string* text) const {
    return impl_ ? impl_->readUtf8String(text) : NOT_ENOUGH_DATA;
}
StatusCode Parcel::readFileDescriptor(UniqueFd* fd) const {
    return impl_ ? impl_->readFileDescriptor(fd) : NOT_ENOUGH_DATA;
}
StatusCode Parcel::readRegion(SharedRegion* region) const {
    return impl_ ? impl_->readRegion(region) : NOT_ENOUGH_DATA;
}

size_t Parcel::dataSize() const { return impl_ ? impl_->bytes_.size() : 0; }
size_t Parcel::storageSize() const {
    if (impl_ == nullptr) return 0;
    // Counts the capacity of the buffers, not their size. Descriptors and carried objects are not
    // counted.
    return sizeof(Impl) + impl_->bytes_.capacity() + sizeof(uint32_t) * impl_->objects_.capacity() +
           impl_->types_.capacity();
}
const uint8_t* Parcel::data() const { return impl_ ? impl_->bytes_.data() : nullptr; }
const std::vector<uint32_t>& Parcel::objectOffsets() const {
    // A parcel without storage returns this shared empty vector instead of making storage.
    static const std::vector<uint32_t> kNone;
    return impl_ ? impl_->objects_ : kNone;
}
size_t Parcel::descriptorCount() const { return impl_ ? impl_->descriptors_.fds.size() : 0; }
std::vector<int> Parcel::descriptorsToSend() const {
    std::vector<int> fds;
    if (impl_ == nullptr) return fds;
    // The numbers still belong to the parcel. They stay open only while the parcel keeps its
    // descriptors.
    for (const UniqueFd& fd : impl_->descriptors_.fds) fds.push_back(fd.get());
    return fds;
}
// The charge is held until clear() or the parcel's destruction.
void Parcel::holdCharge(std::shared_ptr<void> charge) { impl().charge_ = std::move(charge); }
// A parcel never written counts as having a table, an empty one.
bool Parcel::hasTypeTable() const { return impl_ == nullptr || !impl_->inferred_; }
const std::vector<uint8_t>& Parcel::typeTable() const {
    static const std::vector<uint8_t> kNone;
    return impl_ ? impl_->types_ : kNone;
}
size_t Parcel::dataPosition() const { return impl_ ? impl_->position_ : 0; }
void Parcel::setDataPosition(size_t position) const { impl().position_ = position; }
size_t Parcel::dataAvail() const { return impl_ ? impl_->dataAvail() : 0; }

StatusCode Parcel::setData(const uint8_t* bytes, size_t size, const uint32_t* offsets, size_t count,
                           const uint8_t* types, size_t typeCount) {
    return impl().setData(bytes, size, offsets, count, types, typeCount);
}
StatusCode Parcel::adoptData(std::vector<uint8_t>&& bytes, const uint32_t* offsets, size_t count,
                             std::vector<uint8_t>&& types) {
    return impl().adoptData(std::move(bytes), offsets, count, std::move(types));
}
StatusCode Parcel::adoptFrame(std::vector<uint8_t>&& bytes, const uint32_t* offsets, size_t count,
                              std::vector<uint8_t>&& types, std::vector<UniqueFd>&& descriptors) {
    return impl().adoptData(std::move(bytes), offsets, count, std::move(types),
                            std::move(descriptors));
}
void Parcel::clear() {
    if (impl_ != nullptr) impl_->clear();
}
void Parcel::holdReferences() {
    if (impl_ != nullptr) impl_->holdReferences();
}
const std::vector<sp<IBinder>>& Parcel::heldObjects() const {
    static const std::vector<sp<IBinder>> kNone;
    return impl_ ? impl_->carried_ : kNone;
}
void Parcel::print(TextOutput& out, uint32_t /*flags*/) const {
    if (impl_ == nullptr) {
        out << "Parcel(empty)";
        return;
    }
    impl_->print(out);
}

}  // namespace kelvo
