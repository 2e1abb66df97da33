// The service manager's name table under any sequence of registrations, lookups, listings and
// departures of owners, checked against a plain model of what Registry promises.
//
// Input: one byte per operation, each followed by its operands. Names come from a small set so
// that operations meet, or are read from the input to reach the limits on names.
#include <map>
#include <string>
#include <utility>

#include "fuzz/FuzzInput.h"
#include "platform/ipc/ManagerProtocol.h"
#include "servicemanager/Registry.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelvo::fuzz::FuzzInput input(data, size);
    kelvo::Registry registry;
    std::map<String16, std::pair<ObjectAddress, ConnectionId>> model;

    for (int step = 0; step < 2048 && !input.empty(); ++step) {
        switch (input.byte() % 4) {
            case 0: {
                String16 name = readName(input);
                ConnectionId owner = input.byte() % 16 + 1;
                ObjectAddress object{"kelvo.host.fuzz", input.byte(), input.byte()};
                size_t owned = 0;
                for (const auto& entry : model) owned += entry.second.second == owner;
                kelvo::StatusCode status = registry.add(name, object, owner);
                auto found = model.find(name);
                if (!kelvo::isValidServiceName(name)) {
                    FUZZ_CHECK(status == kelvo::BAD_VALUE);
                } else if (found != model.end() && found->second.second != owner) {
                    FUZZ_CHECK(status == kelvo::ALREADY_EXISTS);
                } else if (found == model.end() && owned >= kelvo::kMaxNamesPerConnection) {
                    FUZZ_CHECK(status == kelvo::TOO_MANY_NAMES);
                } else if (found == model.end() && model.size() >= kelvo::kMaxServices) {
                    FUZZ_CHECK(status == kelvo::TABLE_FULL);
                } else {
                    FUZZ_CHECK(status == kelvo::OK);
                    model[name] = {object, owner};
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
                ConnectionId owner = input.byte() % 16 + 1;
                size_t expected = 0;
                for (auto it = model.begin(); it != model.end();) {
                    if (it->second.second == owner) {
                        it = model.erase(it);
                        ++expected;
                    } else {
                        ++it;
                    }
                }
                FUZZ_CHECK(registry.dropOwner(owner) == expected);
                break;
            }
            case 3: {
                kelvo::Vector<String16> names = registry.names();
                FUZZ_CHECK(names.size() == model.size() && registry.size() == model.size());
                size_t i = 0;
                for (const auto& entry : model) FUZZ_CHECK(names[i++] == entry.first);
                break;
            }
        }
    }
    return 0;
}
