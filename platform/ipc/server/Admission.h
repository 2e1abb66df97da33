// Who gets a place among a server's connections, and who gives one up to make room.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace kelvo {

using ConnectionId = uint64_t;

// Connections count against a limit for all and a smaller one for each user, so no user can
// take every place. A connection is idle while it has no frame in progress, no request in
// service, no reply waiting for its peer and nothing that others rely on (such as registered
// names). Only idle connections are ever closed to make room: the user's own when the user is
// at its limit, otherwise those of the user with most connections. Among them the one idle
// longest goes first.
class Admission {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    Admission(size_t maxConnections, size_t maxPerUser)
        : maxConnections_(maxConnections), maxPerUser_(maxPerUser) {}

    struct Decision {
        bool admit = false;
        bool evict = false;
        ConnectionId victim = 0;  // to close first, when evict
    };
    // What to do with a new connection of user uid. It is not counted until add().
    Decision decide(uid_t uid) const;
    // An idle connection to close so that the process can take a new one when it has run out
    // of descriptors; false when there is none.
    bool victimForRoom(ConnectionId* victim) const;

    void add(ConnectionId id, uid_t uid);
    void remove(ConnectionId id);
    // Marks the connection idle since now, or busy.
    void setIdle(ConnectionId id, bool idle, TimePoint now);

    size_t size() const { return connections_.size(); }
    size_t countOf(uid_t uid) const;

  private:
    struct User {
        size_t count = 0;
        std::set<std::pair<TimePoint, ConnectionId>> idle;  // oldest first
    };
    struct Entry {
        uid_t uid;
        bool idle = false;
        TimePoint idleSince{};
    };
    bool oldestIdleOf(uid_t uid, ConnectionId* victim) const;
    bool heaviestUsersIdle(ConnectionId* victim) const;

    const size_t maxConnections_;
    const size_t maxPerUser_;
    std::unordered_map<ConnectionId, Entry> connections_;
    std::map<uid_t, User> users_;
};

}  // namespace kelvo
