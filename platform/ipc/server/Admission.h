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
#include <vector>

namespace kelvo {

using ConnectionId = uint64_t;

// Connections count against a limit for all and a smaller one for each user, so no user can
// take every place. When a place is needed, a connection is closed to make room: the user's
// own when the user is at its limit, otherwise one of the user with most connections. Idle
// connections (no frame in progress, no reply waiting for the peer) go first, the one idle
// longest first; then stalled ones, whose frame or reply has made no progress for longest.
// A connection with a request in service, or that holds something others rely on (such as
// registered names), is never closed to make room. A pinned connection counts against the
// limit for all but not against its user's: the hosts a user runs can never lock that user's
// own clients out. Pinned connections have a share of their own per user, as large as the
// clients' share, so one user's hosts cannot take every place either. The privileged users
// (root and the server's own user, when the server keeps a reserve) have the last places to
// themselves and no pinned share: nobody else can lock them out.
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
    // A connection to close so that the process can take a new one when it has run out of
    // descriptors; false when there is none that may be closed. Only connections that have
    // been idle or stalled since before `before` are taken, so a connection just admitted for
    // one user is never closed for the next.
    bool victimForRoom(TimePoint before, ConnectionId* victim) const;

    enum class Room { Never, Idle, Stalled };

    void add(ConnectionId id, uid_t uid);
    void remove(ConnectionId id);
    // The connection holds something others rely on: never closed to make room, and no longer
    // counted against its user's limit.
    void pin(ConnectionId id);
    // Whether the connection may be pinned: it is already, its user is privileged, or its
    // user's pinned share has room.
    bool mayPin(ConnectionId id) const;
    // Changes the limits, when the process learns that it may hold fewer descriptors.
    void setLimits(size_t maxConnections, size_t maxPerUser);
    // Keeps the last `places` of maxConnections for the privileged users; before any add().
    void setReserve(size_t places, std::vector<uid_t> privileged);
    bool isPrivileged(uid_t uid) const;
    size_t maxConnections() const { return maxConnections_; }
    // Whether, and how readily, the connection may be closed to make room; since: when it
    // became idle, or when its frame or reply last made progress.
    void setRoom(ConnectionId id, Room room, TimePoint since);

    size_t size() const { return connections_.size(); }
    size_t countOf(uid_t uid) const;
    size_t pinnedOf(uid_t uid) const;

  private:
    using Queue = std::set<std::pair<TimePoint, ConnectionId>>;  // oldest first
    struct User {
        size_t count = 0;   // connections not pinned
        size_t pinned = 0;  // pinned ones, in a share of their own
        Queue idle;
        Queue stalled;
        // The connection to close first, among those idle or stalled since before `before`.
        bool victim(TimePoint before, ConnectionId* id) const {
            for (const Queue* queue : {&idle, &stalled}) {
                if (!queue->empty() && queue->begin()->first < before) {
                    *id = queue->begin()->second;
                    return true;
                }
            }
            return false;
        }
    };
    struct Entry {
        uid_t uid;
        Room room = Room::Never;
        TimePoint since{};
        bool pinned = false;
    };
    bool victimOf(uid_t uid, ConnectionId* victim) const;
    // The victim of the user with most connections; only among the unprivileged when asked.
    bool heaviestUsersVictim(TimePoint before, bool unprivilegedOnly, ConnectionId* victim) const;
    void forgetIfEmpty(uid_t uid);

    size_t maxConnections_;
    size_t maxPerUser_;
    size_t reserved_ = 0;
    std::vector<uid_t> privileged_;
    size_t unprivileged_ = 0;  // connections of unprivileged users, pinned or not
    std::unordered_map<ConnectionId, Entry> connections_;
    std::map<uid_t, User> users_;
};

}  // namespace kelvo
