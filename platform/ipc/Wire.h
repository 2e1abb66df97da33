// Frames: how a transaction and its reply travel on a stream socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/Socket.h"
#include "platform/ipc/Status.h"

struct iovec;

namespace kelvo {

enum class FrameKind : uint32_t {
    Transaction = 1,
    Reply = 2,
    // On a process's holder connection to a host, header-only: it holds the object (answered
    // with a reply), no longer holds it (not answered), and, from the host, the object is gone.
    Acquire = 3,
    Release = 4,
    Gone = 5,
};

// A frame is a 40-byte header, the parcel's bytes, then its object table (one offset word per
// object reference), then, between peers that read one, its type table (a byte per run of
// values of one type, zero bytes up to a multiple of 4). All words are little-endian.
//
// A numbered frame, between peers of this runtime, has another magic and a 48-byte header: the
// same fields, then the call's number. Many transactions then travel on one connection at
// once, and each reply bears the number of the request it answers, in whatever order they
// come. A host from before numbers reads the other magic as a malformed frame and closes the
// connection unserved, so a caller learns it at no cost but the connection.
struct FrameHeader {
    static constexpr uint32_t kMagic = 0x3146564B;          // bytes "KVF1"
    static constexpr uint32_t kNumberedMagic = 0x3246564B;  // bytes "KVF2"
    static constexpr size_t kSize = 40;
    static constexpr size_t kNumberedSize = 48;

    FrameKind kind = FrameKind::Transaction;
    uint32_t codeOrStatus = 0;  // the transaction code, or the reply's status
    uint32_t flags = 0;
    uint64_t hostToken = 0;  // 0 when addressed to the service manager
    uint32_t target = 0;     // object number within the host; 0 is the service manager
    uint32_t dataSize = 0;
    uint32_t objectCount = 0;
    uint32_t typeCount = 0;  // entries in the type table; 0 when the frame carries none
    // For the encoders: send the parcel's type table, when it has one. They fill in dataSize,
    // objectCount and typeCount from the parcel.
    bool withTypes = false;
    // A numbered frame (a transaction or a reply), and its call's number.
    bool numbered = false;
    uint64_t call = 0;

    size_t headerSize() const { return numbered ? kNumberedSize : kSize; }
    // The size of the header whose first 4 bytes are first: kNumberedSize for the numbered
    // magic, kSize for any other (which decode then judges).
    static size_t headerSizeFor(const uint8_t* first);
    // Writes headerSize() bytes.
    void encode(uint8_t* out) const;
    // Checks every field of the size bytes at in before anything is trusted: the magic, the
    // kind, and sizes that fit one parcel (dataSize a multiple of 4 and at most
    // kMaxParcelBytes, objectCount at most one per 8 data bytes, typeCount at most one per 4),
    // none at all for the header-only kinds, which are never numbered. BAD_MESSAGE or TOO_LARGE
    // otherwise, and BAD_MESSAGE for a numbered header cut short.
    StatusCode decode(const uint8_t* in, size_t size = kSize);
    bool headerOnly() const {
        return kind == FrameKind::Acquire || kind == FrameKind::Release || kind == FrameKind::Gone;
    }
    size_t bodySize() const {
        return dataSize + size_t{4} * objectCount + ((size_t{typeCount} + 3) & ~size_t{3});
    }
    // Whether the caller of a transaction reads a type table in its reply.
    bool wantsTypes() const { return (flags & kTypesWanted) != 0 || typeCount > 0; }

    // A bit of a transaction's flags that belongs to the runtime: set, the caller reads a type
    // table in the reply. Hosts clear it before a service sees the flags.
    static constexpr uint32_t kTypesWanted = 0x80000000;
    // Another bit of the runtime's: set, the caller reads a service's own error
    // (SERVICE_ERROR with its code and message) in a failed reply. Callers set it only for
    // hosts whose token bears the mark (tokenSaysTablesRead); hosts clear it too.
    static constexpr uint32_t kErrorsRead = 0x40000000;
    static constexpr uint32_t kRuntimeFlags = kTypesWanted | kErrorsRead;
};

// A host whose runtime reads type tables says so in its token, which every reference to its
// objects carries: the token's top 16 bits are kTablesTokenMark, the rest random. A caller
// that holds such a reference sends its table from its first request on, so that no request
// to the host goes unchecked for want of an earlier reply. A host from before type tables has
// a wholly random token, which bears the mark once in 65536 hosts; a caller that finds such a
// host drop its first table takes it for what it is and sends the request again without one.
constexpr uint64_t kTablesTokenMark = uint64_t{0x4B54} << 48;  // "KT" in the top bytes
constexpr uint64_t kTokenMarkMask = uint64_t{0xFFFF} << 48;
constexpr uint64_t markedToken(uint64_t random) {
    return kTablesTokenMark | (random & ~kTokenMarkMask);
}
constexpr bool tokenSaysTablesRead(uint64_t token) {
    return (token & kTokenMarkMask) == kTablesTokenMark;
}

// The largest body a frame can announce: a full parcel, its largest object table and its
// largest type table.
constexpr size_t kMaxFrameBody = kMaxParcelBytes + kMaxParcelBytes / 8 * 4 + kMaxParcelBytes / 4;

// The whole frame as bytes, for a writer that queues its output.
std::vector<uint8_t> encodeFrame(const FrameHeader& header, const Parcel& parcel);

// A frame sent straight from its parcel's bytes, without a copy of them: as much as the
// socket takes at once, and the rest as bytes of its own for a writer that queues it. The
// parcel must outlive the frame and stay unchanged.
class OutgoingFrame {
  public:
    OutgoingFrame(const FrameHeader& header, const Parcel& parcel);
    // The same frame, sent as far, from the parcel that sending's parcel was moved to.
    OutgoingFrame(const OutgoingFrame& sending, const Parcel& moved);
    bool sendsFrom(const Parcel& parcel) const { return &parcel_ == &parcel; }
    size_t size() const { return headSize_ + parcel_.dataSize() + table_.size() + types_; }
    size_t sent() const { return sent_; }
    bool done() const { return sent_ == size(); }
    // Sends what the socket takes without waiting, the parcel's descriptors with the first
    // byte. False when the peer has gone.
    bool sendNow(int fd);
    // The bytes not sent yet.
    std::vector<uint8_t> rest() const;

  private:
    static constexpr int kPieces = 5;
    // The pieces not sent yet: header, data, object table, type table and its padding, less
    // what went.
    int unsent(iovec* pieces) const;

    uint8_t head_[FrameHeader::kNumberedSize];
    size_t headSize_ = FrameHeader::kSize;
    const Parcel& parcel_;
    std::vector<uint8_t> table_;
    size_t types_ = 0;  // bytes of the type table, padding included
    size_t sent_ = 0;
};

// Decodes the body that follows a decoded header into parcel, with the descriptors that came
// with the frame: BAD_MESSAGE when they are not those its records announce.
StatusCode decodeBody(const FrameHeader& header, const uint8_t* body, Parcel* parcel,
                      std::vector<UniqueFd>&& descriptors = std::vector<UniqueFd>());

// Collects one frame at a time from the bytes of a stream. It holds only what has arrived:
// the header is checked before any size in it is used, and the body's buffer grows with the
// bytes received, never ahead of them, so a header that announces a megabyte costs nothing
// until the megabyte comes.
class FrameAssembler {
  public:
    // maxBody: the largest body accepted; a header announcing more is TOO_LARGE.
    explicit FrameAssembler(size_t maxBody = kMaxFrameBody) : maxBody_(maxBody) {}

    // Bytes the current frame still lacks: the rest of the header, then the rest of the body.
    // Never more than that is taken, so bytes of the next frame stay with the stream.
    size_t missing() const;
    // Takes the first min(size, missing()) bytes; returns how many it took. Once the header is
    // found bad, takes nothing more and error() says why.
    size_t feed(const uint8_t* bytes, size_t size);
    StatusCode error() const { return error_; }
    // The header has come whole and passed its checks.
    bool headerKnown() const { return error_ == OK && headerHave_ == headerWanted_; }
    // Some bytes of a frame have come, and not all of them.
    bool begun() const { return headerHave_ > 0 && !complete(); }
    bool complete() const;
    // Bytes held for the body in progress, the buffer's spare room included, now and after
    // feeding more bytes.
    size_t held() const { return body_.capacity(); }
    size_t heldAfter(size_t more) const;

    // Descriptors that came with the read that brought the frame's latest bytes: a sender
    // sends a frame's descriptors with its first byte, and a read stops after the bytes that
    // came with them, so they belong to the frame that the read's last byte is part of.
    // More than a parcel carries fails the frame (error() BAD_MESSAGE).
    void attach(std::vector<UniqueFd>&& descriptors);

    // Hands over the complete frame and starts on the next one. BAD_MESSAGE when its object
    // table does not match its data, or its descriptors what its records announce.
    StatusCode take(FrameHeader* header, Parcel* parcel);

  private:
    const size_t maxBody_;
    uint8_t head_[FrameHeader::kNumberedSize] = {};
    size_t headerHave_ = 0;
    size_t headerWanted_ = FrameHeader::kSize;  // known from the magic
    bool decoded_ = false;
    FrameHeader header_;
    std::vector<uint8_t> body_;
    std::vector<UniqueFd> descriptors_;
    StatusCode error_ = OK;
};

// Sends a whole frame's bytes, with the descriptors of the parcel they were made from.
StatusCode sendFrameBytes(int fd, const std::vector<uint8_t>& bytes, const Parcel& parcel,
                          Deadline deadline);

StatusCode writeFrame(int fd, const FrameHeader& header, const Parcel& parcel, Deadline deadline);
// Reads one frame that answers a request. A malformed frame, one announcing more than
// kMaxParcelBytes included, a frame numbered when the request was not (numbered) or the other
// way, and bytes past it make the read BAD_MESSAGE: nothing may follow an answer, so the
// caller closes the connection rather than keep them.
StatusCode readFrame(int fd, FrameHeader* header, Parcel* parcel, Deadline deadline,
                     bool numbered = false);

}  // namespace kelvo
