// Peers that speak raw bytes to the daemons, for the tests of what a misbehaving or hostile
// peer can and cannot do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/Socket.h"

namespace kelvo::system_test {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A frame header word by word: magic, kind, code, flags, host token (two words), target,
// data size, object count, reserved.
struct RawHeader {
    uint32_t magic = 0x3146564B;  // "KVF1"
    uint32_t kind = 1;            // transaction
    uint32_t code = 0;
    uint32_t dataSize = 0;
    uint32_t objectCount = 0;
    uint32_t reserved = 0;

    std::vector<uint8_t> bytes() const;
};

// A header with the fields that change sets, and every other field well-formed.
template <typename Change>
RawHeader rawHeader(Change change) {
    RawHeader header;
    change(header);
    return header;
}
template <typename Change>
std::vector<uint8_t> rawFrame(Change change) {
    return rawHeader(change).bytes();
}
std::vector<uint8_t> withBody(const RawHeader& header, const std::vector<uint8_t>& body);

// A well-formed request to the service manager, made by the platform's own encoder.
std::vector<uint8_t> managerRequest(uint32_t code, const std::string& name = "");
// A well-formed transaction to an object of a host, with a parcel of dataSize zero bytes.
std::vector<uint8_t> hostRequest(uint64_t hostToken, uint32_t target, uint32_t code,
                                 size_t dataSize = 0);

class RawPeer {
  public:
    // Connects to the service manager, or to the socket of that name.
    RawPeer();
    explicit RawPeer(const std::string& socketName);
    bool connected() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    bool send(const std::vector<uint8_t>& bytes, milliseconds timeout = 2s);
    // Reads one reply frame; its status, or nothing when none comes whole in time. It reads as
    // a peer from before type tables, which never asks for one: a reply that carries one is
    // refused too.
    std::optional<uint32_t> readReplyStatus(milliseconds timeout = 2s);
    // True when the other end closes the connection within timeout; anything it sends first
    // is read and dropped.
    bool closedByPeer(milliseconds timeout = 2s);

  private:
    UniqueFd fd_;
};

}  // namespace kelvo::system_test
