// The service manager's event loop: one thread, non-blocking sockets, epoll.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ipc/Socket.h"
#include "platform/ipc/Wire.h"
#include "servicemanager/Registry.h"

namespace kelvo {

class ManagerServer {
  public:
    static constexpr size_t kMaxConnections = 1024;
    // Replies a peer has not read yet; past this it is disconnected rather than buffered for.
    static constexpr size_t kMaxPendingOutput = 4 * 1024 * 1024;
    static constexpr size_t kReadChunk = 64 * 1024;

    ManagerServer();
    // Binds the socket. ALREADY_EXISTS when the name is taken, DEAD_OBJECT for other failures.
    StatusCode listen(const std::string& socketName);
    // Serves until stopFd becomes readable.
    void run(int stopFd);

    const Registry& registry() const { return registry_; }

  private:
    struct Connection {
        UniqueFd fd;
        ConnectionId id = 0;
        bool mayRegister = false;
        bool wantsOutput = false;
        std::vector<uint8_t> input;
        std::vector<uint8_t> output;
        size_t outputSent = 0;
    };

    void acceptAll();
    // Returns false when the connection must be closed.
    bool onReadable(Connection& connection);
    bool flush(Connection& connection);
    void close(Connection& connection);
    StatusCode handle(Connection& connection, const FrameHeader& request, const Parcel& data,
                      Parcel& reply);
    void updateInterest(Connection& connection);

    UniqueFd listener_;
    UniqueFd epoll_;
    uid_t ownUid_;
    ConnectionId nextId_ = 1;
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
    Registry registry_;
};

}  // namespace kelvo
