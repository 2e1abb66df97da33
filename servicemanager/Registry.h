// The table of registered names, each owned by the connection that registered it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ipc/IBinder.h"
#include "platform/ipc/Status.h"
#include "platform/ipc/server/Admission.h"
#include "platform/text/String16.h"
#include "platform/text/Vector.h"

namespace kelvo {

class Registry {
  public:
    // The privileged users have no share of the table and the last kReservedNames of it to
    // themselves.
    explicit Registry(std::vector<uid_t> privileged = {0}) : privileged_(std::move(privileged)) {}

    // OK, or BAD_VALUE for a name outside the rules, ALREADY_EXISTS when another connection
    // holds the name, TOO_MANY_NAMES when owner holds kMaxNamesPerConnection already,
    // USER_SHARE_FULL when user, unprivileged, holds kMaxNamesPerUser already, TABLE_FULL when
    // the table holds kMaxServices (kMaxServices - kReservedNames for the unprivileged). The
    // owner may register a name again to point it at another object.
    StatusCode add(const String16& name, const ObjectAddress& object, ConnectionId owner,
                   uid_t user = 0);
    // The object registered under name, or null.
    const ObjectAddress* find(const String16& name) const;
    // Every name, sorted by code unit.
    Vector<String16> names() const;
    // Forgets every name that owner registered; returns how many, and adds them to *dropped
    // when it is given.
    size_t dropOwner(ConnectionId owner, std::vector<String16>* dropped = nullptr);
    size_t size() const { return entries_.size(); }
    size_t countOf(ConnectionId owner) const;
    size_t countOfUser(uid_t user) const;
    // Changes whenever a name comes or goes.
    uint64_t version() const { return version_; }

  private:
    struct Entry {
        ObjectAddress object;
        ConnectionId owner;
        uid_t user;
    };
    bool isPrivileged(uid_t user) const;

    const std::vector<uid_t> privileged_;
    std::map<String16, Entry> entries_;
    std::unordered_map<ConnectionId, size_t> owned_;
    std::unordered_map<uid_t, size_t> ofUser_;  // the unprivileged users' names
    size_t unprivileged_ = 0;
    uint64_t version_ = 0;
};

}  // namespace kelvo
