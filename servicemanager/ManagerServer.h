// The service manager's event loop: one thread, non-blocking sockets, epoll.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ipc/Socket.h"
#include "servicemanager/ManagerSession.h"
#include "servicemanager/Registry.h"

namespace kelvo {

class ManagerServer {
  public:
    static constexpr size_t kMaxConnections = 1024;
    static constexpr size_t kReadChunk = 64 * 1024;

    ManagerServer();
    // Binds the socket. ALREADY_EXISTS when the name is taken, DEAD_OBJECT for other failures.
    StatusCode listen(const std::string& socketName);
    // Serves until stopFd becomes readable.
    void run(int stopFd);

    const Registry& registry() const { return registry_; }

  private:
    struct Connection {
        Connection(int socket, ManagerSession conversation)
            : fd(socket), session(std::move(conversation)) {}
        UniqueFd fd;
        ManagerSession session;
        bool wantsOutput = false;
    };

    void acceptAll();
    // Returns false when the connection must be closed.
    bool onReadable(Connection& connection);
    bool flush(Connection& connection);
    void close(Connection& connection);
    void updateInterest(Connection& connection);

    UniqueFd listener_;
    UniqueFd epoll_;
    uid_t ownUid_;
    ConnectionId nextId_ = 1;
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
    Registry registry_;
    std::vector<uint8_t> readBuffer_;
};

}  // namespace kelvo
