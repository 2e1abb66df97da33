// Raw peers of the daemons.
#include "tests/system/RawPeer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/ipc/ByteOrder.h"
#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/Wire.h"

namespace kelvo::system_test {

// Writes ten 32-bit words through storeWord, four bytes each, so the result is always 40 bytes.
// Flags, both host token words and target are always zero.
std::vector<uint8_t> RawHeader::bytes() const {
    std::vector<uint8_t> out;
    for (uint32_t word : {magic, kind, code, 0u, 0u, 0u, 0u, dataSize, objectCount, reserved}) {
        uint8_t at[4];
        storeWord(at, word);
        out.insert(out.end(), at, at + 4);
    }
    return out;
}

// The body is appended as given and is not checked against dataSize, so a frame can announce one
// size and carry another.
std::vector<uint8_t> withBody(const RawHeader& header, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> bytes = header.bytes();
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// The descriptor query code gets an empty parcel. Any other code starts with the service manager's
// interface token, followed by the name as String16 only when the name is non-empty. encodeFrame
// then lays out the header.
std::vector<uint8_t> managerRequest(uint32_t code, const std::string& name) {
    Parcel data;
    if (code != DESCRIPTOR_QUERY_CODE) {
        data.writeInterfaceToken(String16(kServiceManagerDescriptor));
        if (!name.empty()) data.writeString16(String16(name.c_str()));
    }
    FrameHeader header;
    header.codeOrStatus = code;
    return encodeFrame(header, data);
}

// Writes dataSize / 4 zero int32 values, so the size rounds down to a multiple of four: a dataSize
// of 10 gives 8 bytes.
std::vector<uint8_t> hostRequest(uint64_t hostToken, uint32_t target, uint32_t code,
                                 size_t dataSize) {
    FrameHeader header;
    header.codeOrStatus = code;
    header.hostToken = hostToken;
    header.target = target;
    Parcel data;
    for (size_t i = 0; i < dataSize / 4; ++i) data.writeInt32(0);
    return encodeFrame(header, data);
}

RawPeer::RawPeer() : RawPeer(kServiceManagerSocket) {}

// When connectAbstract fails, fd_ holds no valid descriptor and connected() returns false.
RawPeer::RawPeer(const std::string& socketName) : fd_(connectAbstract(socketName)) {}

// True only when every byte goes out before the deadline.
bool RawPeer::send(const std::vector<uint8_t>& bytes, milliseconds timeout) {
    return sendAll(fd_.get(), bytes.data(), bytes.size(), Clock::now() + timeout) == OK;
}

std::optional<uint32_t> RawPeer::readReplyStatus(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    uint8_t header[40];
    if (receiveAll(fd_.get(), header, sizeof header, deadline) != OK) return std::nullopt;
    // Refuses the reply when the first word differs from RawHeader's magic, when the kind word is
    // not 2, or when the word at offset 36 (reserved) is non-zero.
    if (loadWord(header) != 0x3146564B || loadWord(header + 4) != 2 || loadWord(header + 36) != 0) {
        return std::nullopt;
    }
    // The body length is dataSize (offset 28) plus four bytes per object (offset 32). For example,
    // 8 and 2 give 16. The body is read and dropped, so the next read starts on a frame boundary.
    std::vector<uint8_t> body(loadWord(header + 28) + size_t{4} * loadWord(header + 32));
    if (!body.empty() && receiveAll(fd_.get(), body.data(), body.size(), deadline) != OK) {
        return std::nullopt;
    }
    // The status is the code word at offset 8.
    return loadWord(header + 8);
}

// Each pass polls for the time left and drops whatever arrives. End of stream or ECONNRESET means
// the peer closed.
bool RawPeer::closedByPeer(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        pollfd entry{fd_.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0))) > 0) {
            char buffer[4096];
            ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
        }
        // The deadline is checked after the poll, so a zero timeout still polls once.
        if (left.count() <= 0) return false;
    }
}

}  // namespace kelvo::system_test
