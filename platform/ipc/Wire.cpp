// Frame encoding and checked decoding.
#include "platform/ipc/Wire.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ipc/ByteOrder.h"

namespace kelvo {

// Only the numbered magic means 48 bytes. Any other word, a bad magic included, means 40, so
// decode, not this, rejects a bad header once 40 bytes have come.
size_t FrameHeader::headerSizeFor(const uint8_t* first) {
    return loadWord(first) == kNumberedMagic ? kNumberedSize : kSize;
}

// Fields are little-endian words at fixed offsets: magic, kind, code or status, flags, the 8-byte
// token at 16, target and the three sizes from 24, and the call's number at 40 only when numbered.
// withTypes is not written; decode derives it from typeCount.
void FrameHeader::encode(uint8_t* out) const {
    storeWord(out, numbered ? kNumberedMagic : kMagic);
    storeWord(out + 4, static_cast<uint32_t>(kind));
    storeWord(out + 8, codeOrStatus);
    storeWord(out + 12, flags);
    storeDoubleWord(out + 16, hostToken);
    storeWord(out + 24, target);
    storeWord(out + 28, dataSize);
    storeWord(out + 32, objectCount);
    storeWord(out + 36, typeCount);
    if (numbered) storeDoubleWord(out + 40, call);
}

StatusCode FrameHeader::decode(const uint8_t* in, size_t size) {
    if (size < kSize) return BAD_MESSAGE;
    const uint32_t magic = loadWord(in);
    uint32_t rawKind = loadWord(in + 4);
    if ((magic != kMagic && magic != kNumberedMagic) ||
        rawKind < static_cast<uint32_t>(FrameKind::Transaction) ||
        rawKind > static_cast<uint32_t>(FrameKind::Gone)) {
        return BAD_MESSAGE;
    }
    numbered = magic == kNumberedMagic;
    // A numbered magic with fewer than 48 bytes fails before the call's number would be read past
    // the end of in.
    if (numbered && size < kNumberedSize) return BAD_MESSAGE;
    call = numbered ? loadDoubleWord(in + 40) : 0;
    kind = static_cast<FrameKind>(rawKind);
    codeOrStatus = loadWord(in + 8);
    flags = loadWord(in + 12);
    hostToken = loadDoubleWord(in + 16);
    target = loadWord(in + 24);
    dataSize = loadWord(in + 28);
    objectCount = loadWord(in + 32);
    typeCount = loadWord(in + 36);
    withTypes = typeCount > 0;
    // Size is judged before shape, so an oversized header is TOO_LARGE whatever else is wrong.
    // Example: dataSize 16 allows at most 2 objects and 4 type entries, and 18 fails as not a
    // multiple of 4.
    if (dataSize > kMaxParcelBytes) return TOO_LARGE;
    if (dataSize % 4 != 0 || objectCount > dataSize / 8 || typeCount > dataSize / 4) {
        return BAD_MESSAGE;
    }
    // With dataSize 0 both limits above are 0, so a header-only kind that gets here has no counts
    // at all.
    if (headerOnly() && (dataSize != 0 || flags != 0 || numbered)) return BAD_MESSAGE;
    return OK;
}

namespace {

// Zero bytes that pad a type table to a multiple of 4.
constexpr uint8_t kTypePadding[3] = {};

// The header as it goes out: sizes and the type count from the parcel.
FrameHeader completed(const FrameHeader& header, const Parcel& parcel) {
    FrameHeader complete = header;
    complete.dataSize = static_cast<uint32_t>(parcel.dataSize());
    complete.objectCount = static_cast<uint32_t>(parcel.objectOffsets().size());
    // An empty parcel sends no type table even with withTypes set, so its typeCount is 0.
    complete.typeCount = header.withTypes && parcel.dataSize() > 0
                             ? static_cast<uint32_t>(parcel.typeTable().size())
                             : 0;
    return complete;
}

}  // namespace

std::vector<uint8_t> encodeFrame(const FrameHeader& header, const Parcel& parcel) {
    FrameHeader complete = completed(header, parcel);
    const size_t head = complete.headerSize();
    // The vector is value-initialized, so the padding after the type table is zeros, as the
    // receiver's padding check demands. bodySize counts that padding but nothing writes it:
    // typeCount 5 leaves 3 zero bytes.
    std::vector<uint8_t> bytes(head + complete.bodySize());
    complete.encode(bytes.data());
    if (parcel.dataSize() > 0) std::memcpy(bytes.data() + head, parcel.data(), parcel.dataSize());
    uint8_t* table = bytes.data() + head + parcel.dataSize();
    for (uint32_t offset : parcel.objectOffsets()) {
        storeWord(table, offset);
        table += 4;
    }
    if (complete.typeCount > 0) std::memcpy(table, parcel.typeTable().data(), complete.typeCount);
    return bytes;
}

// Only the header and the object table are built here; the data and the type table are later sent
// straight from the parcel. types_ is the padded length, so 5 entries make 8.
OutgoingFrame::OutgoingFrame(const FrameHeader& header, const Parcel& parcel)
    : parcel_(parcel), table_(4 * parcel.objectOffsets().size()) {
    FrameHeader complete = completed(header, parcel);
    complete.encode(head_);
    headSize_ = complete.headerSize();
    types_ = (size_t{complete.typeCount} + 3) & ~size_t{3};
    for (size_t i = 0; i < parcel.objectOffsets().size(); ++i) {
        storeWord(table_.data() + 4 * i, parcel.objectOffsets()[i]);
    }
}

// Keeps sent_ and the encoded pieces. The moved-to parcel must hold the same bytes for the unsent
// pieces to match.
OutgoingFrame::OutgoingFrame(const OutgoingFrame& sending, const Parcel& moved)
    : headSize_(sending.headSize_),
      parcel_(moved),
      table_(sending.table_),
      types_(sending.types_),
      sent_(sending.sent_) {
    std::memcpy(head_, sending.head_, sizeof head_);
}

// Skips sent_ bytes across the pieces in order and cuts into the first piece left. Example: header
// 40, data 100, sent_ 60: the header is skipped and the data starts at its byte 20 with 80 left.
// Empty pieces are always skipped.
int OutgoingFrame::unsent(iovec* pieces) const {
    int count = 0;
    size_t skip = sent_;
    size_t typeCount = types_ == 0 ? 0 : parcel_.typeTable().size();
    for (auto [base, length] : {std::pair<const uint8_t*, size_t>{head_, headSize_},
                                {parcel_.data(), parcel_.dataSize()},
                                {table_.data(), table_.size()},
                                {parcel_.typeTable().data(), typeCount},
                                {kTypePadding, types_ - typeCount}}) {
        if (skip >= length) {
            skip -= length;
            continue;
        }
        pieces[count].iov_base = const_cast<uint8_t*>(base + skip);
        pieces[count].iov_len = length - skip;
        ++count;
        skip = 0;
    }
    return count;
}

// Descriptors go only while sent_ is 0, so they are never sent twice. EINTR repeats the call.
// EAGAIN returns true with the remaining bytes left for rest(), and any other error returns false.
bool OutgoingFrame::sendNow(int fd) {
    while (!done()) {
        iovec pieces[kPieces];
        const auto count = static_cast<size_t>(unsent(pieces));
        // The descriptors go with the first byte.
        const std::vector<int> fds = sent_ == 0 ? parcel_.descriptorsToSend() : std::vector<int>();
        ssize_t n = sendWithDescriptors(fd, pieces, count, fds.data(), fds.size(),
                                        MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        sent_ += static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> OutgoingFrame::rest() const {
    std::vector<uint8_t> bytes;
    bytes.reserve(size() - sent_);
    iovec pieces[kPieces];
    int count = unsent(pieces);
    for (int i = 0; i < count; ++i) {
        const uint8_t* base = static_cast<const uint8_t*>(pieces[i].iov_base);
        bytes.insert(bytes.end(), base, base + pieces[i].iov_len);
    }
    return bytes;
}

namespace {

std::vector<uint32_t> objectTable(const FrameHeader& header, const uint8_t* body) {
    std::vector<uint32_t> offsets(header.objectCount);
    for (uint32_t i = 0; i < header.objectCount; ++i) {
        offsets[i] = loadWord(body + header.dataSize + 4 * i);
    }
    return offsets;
}

// Where the type table starts within a body.
size_t typeTableStart(const FrameHeader& header) {
    return header.dataSize + size_t{4} * header.objectCount;
}

// The padding after the type table must be zero, so that a frame has one encoding only.
bool paddedWithZeros(const FrameHeader& header, const uint8_t* body) {
    for (size_t at = typeTableStart(header) + header.typeCount; at < header.bodySize(); ++at) {
        if (body[at] != 0) return false;
    }
    return true;
}

}  // namespace

// Bad padding clears the parcel. Without descriptors the body goes to setData by pointer; with
// them, the data and the type table are copied into vectors that the parcel adopts along with the
// descriptors.
StatusCode decodeBody(const FrameHeader& header, const uint8_t* body, Parcel* parcel,
                      std::vector<UniqueFd>&& descriptors) {
    if (!paddedWithZeros(header, body)) {
        parcel->clear();
        return BAD_MESSAGE;
    }
    std::vector<uint32_t> offsets = objectTable(header, body);
    if (descriptors.empty()) {
        return parcel->setData(body, header.dataSize, offsets.data(), offsets.size(),
                               body + typeTableStart(header), header.typeCount);
    }
    const uint8_t* types = body + typeTableStart(header);
    return parcel->adoptFrame(std::vector<uint8_t>(body, body + header.dataSize), offsets.data(),
                              offsets.size(), std::vector<uint8_t>(types, types + header.typeCount),
                              std::move(descriptors));
}

// After a failure, new descriptors stay in the caller's vector, which closes them. Going past
// kMaxParcelDescriptors fails the frame and closes every descriptor already held.
void FrameAssembler::attach(std::vector<UniqueFd>&& descriptors) {
    if (error_ != OK) return;
    if (descriptors_.size() + descriptors.size() > kMaxParcelDescriptors) {
        error_ = BAD_MESSAGE;
        descriptors_.clear();
        return;
    }
    for (UniqueFd& fd : descriptors) descriptors_.push_back(std::move(fd));
}

// Nothing is wanted after a failure. During the header it counts toward 40 bytes, or 48 once the
// first word shows the numbered magic.
size_t FrameAssembler::missing() const {
    if (error_ != OK) return 0;
    if (headerHave_ < headerWanted_) return headerWanted_ - headerHave_;
    return header_.bodySize() - body_.size();
}

bool FrameAssembler::complete() const {
    return headerKnown() && body_.size() == header_.bodySize();
}

// Room grows to the larger of what is needed and twice the current room, capped at bodySize.
// Example with a body of 1000: feeds of 100, 100 and 50 give room 100, 200, then max(250, min(400,
// 1000)) = 400.
size_t FrameAssembler::heldAfter(size_t more) const {
    if (!headerKnown()) return body_.capacity();
    size_t wanted = body_.size() + std::min(more, header_.bodySize() - body_.size());
    if (wanted <= body_.capacity()) return body_.capacity();
    return std::max(wanted, std::min(2 * body_.capacity(), header_.bodySize()));
}

// headerWanted_ is read again after each copy. Example: 10 bytes of a numbered header set it to
// 48; a later feed of 50 takes 38 to finish the header and 12 of the body.
size_t FrameAssembler::feed(const uint8_t* bytes, size_t size) {
    size_t taken = 0;
    while (error_ == OK && headerHave_ < headerWanted_ && taken < size) {
        const size_t more = std::min(size - taken, headerWanted_ - headerHave_);
        std::memcpy(head_ + headerHave_, bytes + taken, more);
        headerHave_ += more;
        taken += more;
        // The magic tells how long the header is; a header never runs past kNumberedSize.
        if (headerHave_ >= 4) headerWanted_ = FrameHeader::headerSizeFor(head_);
    }
    if (error_ == OK && headerHave_ < headerWanted_) return taken;
    // decoded_ makes the header be decoded only once per frame, however many feeds follow.
    if (error_ == OK && !decoded_) {
        decoded_ = true;
        error_ = header_.decode(head_, headerHave_);
        if (error_ == OK && header_.bodySize() > maxBody_) error_ = TOO_LARGE;
    }
    if (error_ != OK) return taken;
    size_t more = std::min(size - taken, header_.bodySize() - body_.size());
    if (more == 0) return taken;
    // Doubling keeps copies few; the cap at the announced size keeps the room from running
    // ahead of what can arrive, and the room is never more than twice what has arrived.
    body_.reserve(heldAfter(more));
    body_.insert(body_.end(), bytes + taken, bytes + taken + more);
    return taken + more;
}

StatusCode FrameAssembler::take(FrameHeader* header, Parcel* parcel) {
    if (!complete()) return error_ != OK ? error_ : NOT_ENOUGH_DATA;
    *header = header_;
    std::vector<uint32_t> offsets = objectTable(header_, body_.data());
    bool padded = paddedWithZeros(header_, body_.data());
    auto types = body_.begin() + static_cast<ptrdiff_t>(typeTableStart(header_));
    std::vector<uint8_t> table(types, types + header_.typeCount);
    // The offsets and the type table are copied out first, so the body can be cut to its data
    // bytes and moved without a copy.
    body_.resize(header_.dataSize);
    StatusCode status = padded
                            ? parcel->adoptFrame(std::move(body_), offsets.data(), offsets.size(),
                                                 std::move(table), std::move(descriptors_))
                            : BAD_MESSAGE;
    // Descriptors not adopted, as after bad padding, are closed here. body_ gets a fresh vector
    // because a moved-from one has no set state, and the header counters restart for the next
    // frame.
    descriptors_.clear();
    if (status != OK) parcel->clear();
    body_ = std::vector<uint8_t>();
    headerHave_ = 0;
    headerWanted_ = FrameHeader::kSize;
    decoded_ = false;
    return status == OK ? OK : BAD_MESSAGE;
}

StatusCode writeFrame(int fd, const FrameHeader& header, const Parcel& parcel, Deadline deadline) {
    // A parcel that already failed returns its own error, and an oversized one fails here, before
    // any byte is sent.
    if (parcel.error() != OK) return parcel.error();
    if (parcel.dataSize() > kMaxParcelBytes) return TOO_LARGE;
    return sendFrameBytes(fd, encodeFrame(header, parcel), parcel, deadline);
}

StatusCode sendFrameBytes(int fd, const std::vector<uint8_t>& bytes, const Parcel& parcel,
                          Deadline deadline) {
    std::vector<int> fds = parcel.descriptorsToSend();
    return sendAll(fd, bytes.data(), bytes.size(), deadline, fds.data(), fds.size());
}

StatusCode readFrame(int fd, FrameHeader* header, Parcel* parcel, Deadline deadline,
                     bool numbered) {
    FrameAssembler assembler;
    uint8_t chunk[16 * 1024];
    while (!assembler.complete()) {
        // Until the header is known a read asks for all that fits, so that a small frame takes
        // one read, not two. Nothing may follow a reply: a peer that sends bytes past it has
        // broken the exchange, and they are never kept for the next one.
        size_t want =
            assembler.headerKnown() ? std::min(assembler.missing(), sizeof chunk) : sizeof chunk;
        size_t got = 0;
        std::vector<UniqueFd> fds;
        if (StatusCode status = receiveSome(fd, chunk, want, &got, deadline, &fds); status != OK) {
            return status;
        }
        // A header that announces more than a parcel holds is as malformed as any other.
        size_t taken = assembler.feed(chunk, got);
        if (!fds.empty()) assembler.attach(std::move(fds));
        // TOO_LARGE from the assembler becomes BAD_MESSAGE here. Example: a 40-byte header, an
        // 8-byte body and 4 stray bytes in one read give got 52 and taken 48, which fails.
        if (assembler.error() != OK || taken != got) return BAD_MESSAGE;
    }
    StatusCode status = assembler.take(header, parcel);
    // A frame whose numbering does not match the request's clears the parcel.
    if (status == OK && header->numbered != numbered) {
        parcel->clear();
        return BAD_MESSAGE;
    }
    return status;
}

}  // namespace kelvo
