// The service manager's name table and its watches under any sequence of registrations,
// lookups, listings, watches and departures of owners, checked against a plain model of what
// Registry and Watches promise: a connection that leaves takes its names and its watches with
// it, each user but root holds its share of the table and no more, and each watcher of a name
// that came or went has that change untold, once.
//
// Input: one byte per operation, each followed by its operands. Names come from a small set so
// that operations meet, or are read from the input to reach the limits on names.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/ipc/ManagerProtocol.h"
#include "servicemanager/Registry.h"
#include "servicemanager/Watches.h"

namespace {

using kelvo::ConnectionId;
using kelvo::ObjectAddress;
using kelvo::String16;

String16 readName(kelvo::fuzz::FuzzInput& input) {
    uint8_t choice = input.byte();
    if (choice < 0xF0) {
        static const char* const kNames[] = {"a",           "b", "kelvo.echo",
                                             "kelvo.echo2", "z", "\xC3\xA9"};
        return String16(kNames[choice % 6]);
    }
    // Up to 255 units straight from the input: empty names, zero units, names past the limit.
    std::u16string units(input.byte(), u'\0');
    for (char16_t& unit : units) unit = input.u16() % 4 == 0 ? 0 : u'x';
    return String16(units.data(), units.size());
}

// What the watches should be: per watcher, its names and its untold changes, oldest first.
struct WatchModel {
    std::map<ConnectionId, std::vector<String16>> names;
    std::map<ConnectionId, std::vector<String16>> untold;

    void changed(kelvo::Watches& watches, const String16& name) {
        watches.changed(name);
        for (auto& [watcher, watched] : names) {
            std::vector<String16>& pending = untold[watcher];
            if (std::count(watched.begin(), watched.end(), name) != 0 &&
                std::count(pending.begin(), pending.end(), name) == 0) {
                pending.push_back(name);
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelvo::fuzz::FuzzInput input(data, size);
    kelvo::Registry registry;
    kelvo::Watches watches;
    std::map<String16, std::pair<ObjectAddress, ConnectionId>> model;
    WatchModel watchModel;

    for (int step = 0; step < 2048 && !input.empty(); ++step) {
        switch (input.byte() % 6) {
            case 0: {
                String16 name = readName(input);
                ConnectionId owner = input.byte() % 16 + 1;
                ObjectAddress object{"kelvo.host.fuzz", input.byte(), input.byte()};
                // Each connection is of one of four users; user 0 is privileged.
                const uid_t user = static_cast<uid_t>(owner % 4);
                size_t owned = 0;
                size_t ofUser = 0;
                size_t unprivileged = 0;
                for (const auto& entry : model) {
                    owned += entry.second.second == owner;
                    ofUser += entry.second.second % 4 == user;
                    unprivileged += entry.second.second % 4 != 0;
                }
                kelvo::StatusCode status = registry.add(name, object, owner, user);
                auto found = model.find(name);
                if (!kelvo::isValidServiceName(name)) {
                    FUZZ_CHECK(status == kelvo::BAD_VALUE);
                } else if (found != model.end() && found->second.second != owner) {
                    FUZZ_CHECK(status == kelvo::ALREADY_EXISTS);
                } else if (found == model.end() && owned >= kelvo::kMaxNamesPerConnection) {
                    FUZZ_CHECK(status == kelvo::TOO_MANY_NAMES);
                } else if (found == model.end() && user != 0 && ofUser >= kelvo::kMaxNamesPerUser) {
                    FUZZ_CHECK(status == kelvo::USER_SHARE_FULL);
                } else if (found == model.end() &&
                           (model.size() >= kelvo::kMaxServices ||
                            (user != 0 &&
                             unprivileged >= kelvo::kMaxServices - kelvo::kReservedNames))) {
                    FUZZ_CHECK(status == kelvo::TABLE_FULL);
                } else {
                    FUZZ_CHECK(status == kelvo::OK);
                    model[name] = {object, owner};
                    watchModel.changed(watches, name);
                }
                break;
            }
            case 1: {
                String16 name = readName(input);
                const ObjectAddress* object = registry.find(name);
                auto found = model.find(name);
                FUZZ_CHECK((object == nullptr) == (found == model.end()));
                if (object != nullptr) FUZZ_CHECK(*object == found->second.first);
                break;
            }
            case 2: {
                // The connection leaves: its names go, their watchers are told, its watches go.
                ConnectionId owner = input.byte() % 16 + 1;
                std::vector<String16> expected;
                for (auto it = model.begin(); it != model.end();) {
                    if (it->second.second == owner) {
                        expected.push_back(it->first);
                        it = model.erase(it);
                    } else {
                        ++it;
                    }
                }
                std::vector<String16> dropped;
                FUZZ_CHECK(registry.dropOwner(owner, &dropped) == expected.size());
                FUZZ_CHECK(dropped == expected);
                for (const String16& name : dropped) watchModel.changed(watches, name);
                watches.drop(owner);
                watchModel.names.erase(owner);
                watchModel.untold.erase(owner);
                String16 untold;
                FUZZ_CHECK(watches.countOf(owner) == 0 && !watches.take(owner, &untold));
                break;
            }
            case 3: {
                kelvo::Vector<String16> names = registry.names();
                FUZZ_CHECK(names.size() == model.size() && registry.size() == model.size());
                size_t i = 0;
                for (const auto& entry : model) FUZZ_CHECK(names[i++] == entry.first);
                break;
            }
            case 4: {
                // Watch or stop watching.
                String16 name = readName(input);
                ConnectionId watcher = input.byte() % 16 + 1;
                std::vector<String16>& watched = watchModel.names[watcher];
                std::vector<String16>& pending = watchModel.untold[watcher];
                bool known = std::count(watched.begin(), watched.end(), name) != 0;
                if (input.byte() % 2 == 0) {
                    kelvo::StatusCode status = watches.add(watcher, name);
                    if (!known && watched.size() >= kelvo::kMaxWatchesPerConnection) {
                        FUZZ_CHECK(status == kelvo::TOO_MANY_NAMES);
                    } else {
                        FUZZ_CHECK(status == kelvo::OK);
                        if (!known) watched.push_back(name);
                    }
                } else {
                    watches.remove(watcher, name);
                    watched.erase(std::remove(watched.begin(), watched.end(), name), watched.end());
                    pending.erase(std::remove(pending.begin(), pending.end(), name), pending.end());
                }
                FUZZ_CHECK(watches.countOf(watcher) == watched.size());
                break;
            }
            case 5: {
                // The oldest change untold, told.
                ConnectionId watcher = input.byte() % 16 + 1;
                std::vector<String16>& pending = watchModel.untold[watcher];
                String16 name;
                bool told = watches.take(watcher, &name);
                FUZZ_CHECK(told == !pending.empty());
                if (told) {
                    FUZZ_CHECK(name == pending.front());
                    pending.erase(pending.begin());
                }
                break;
            }
        }
    }
    return 0;
}
