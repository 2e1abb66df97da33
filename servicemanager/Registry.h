// The table of registered names, each owned by the connection that registered it.
#pragma once

#include <cstdint>
#include <map>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/Status.h"
#include "platform/text/String16.h"
#include "platform/text/Vector.h"

namespace kelvo {

using ConnectionId = uint64_t;

class Registry {
  public:
    // OK, or BAD_VALUE for a name outside the limits, ALREADY_EXISTS when another connection
    // holds the name, NO_MEMORY when the table is full. The owner may register a name again
    // to point it at another object.
    StatusCode add(const String16& name, const ObjectAddress& object, ConnectionId owner);
    // The object registered under name, or null.
    const ObjectAddress* find(const String16& name) const;
    // Every name, sorted by code unit.
    Vector<String16> names() const;
    // Forgets every name that owner registered; returns how many.
    size_t dropOwner(ConnectionId owner);
    size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        ObjectAddress object;
        ConnectionId owner;
    };
    std::map<String16, Entry> entries_;
};

}  // namespace kelvo
