// The service manager's name table.
#include <gtest/gtest.h>

#include <string>

#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/Parcel.h"
#include "servicemanager/ManagerSession.h"
#include "servicemanager/Registry.h"

namespace kelvo {
namespace {

// Every address has the same socket name and token; only the object id varies, and that is how the
// tests tell which registration holds a name.
ObjectAddress at(uint32_t id) { return ObjectAddress{"kelvo.host.test", 1, id}; }

// A name is keyed to the connection id passed as the last argument. Another connection's add is
// refused and leaves the first address in place, while the owner's own add replaces it. Find
// matches the whole name, case included.
TEST(RegistryNames, ALiveNameBelongsToItsOwner) {
    Registry registry;
    ASSERT_EQ(registry.add(String16("echo"), at(1), 1), OK);
    EXPECT_EQ(registry.add(String16("echo"), at(2), 2), ALREADY_EXISTS);
    EXPECT_EQ(registry.find(String16("echo"))->objectId, 1u);
    // The owner may point its name elsewhere.
    EXPECT_EQ(registry.add(String16("echo"), at(3), 1), OK);
    EXPECT_EQ(registry.find(String16("echo"))->objectId, 3u);
    EXPECT_EQ(registry.find(String16("ech")), nullptr);
    EXPECT_EQ(registry.find(String16("Echo")), nullptr);
}

// dropOwner removes every name of connection 1, here a and c, and returns that count, 2.
TEST(RegistryNames, AClosedConnectionTakesOnlyItsNames) {
    Registry registry;
    registry.add(String16("a"), at(1), 1);
    registry.add(String16("b"), at(2), 2);
    registry.add(String16("c"), at(3), 1);
    EXPECT_EQ(registry.dropOwner(1), 2u);
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_NE(registry.find(String16("b")), nullptr);
    EXPECT_EQ(registry.add(String16("a"), at(4), 2), OK);  // free again
}

// Order is by UTF-16 unit, not by letter: A and B, below 0x61, precede a; a precedes ab as its
// prefix; and é, one unit above all of ASCII, comes last.
TEST(RegistryNames, ListIsSortedByCodeUnit) {
    Registry registry;
    for (const char* name : {"b", "\xC3\xA9", "B", "a", "ab", "A"}) {
        registry.add(String16(name), at(1), 1);
    }
    Vector<String16> names = registry.names();
    const char* expected[] = {"A", "B", "a", "ab", "b", "\xC3\xA9"};
    ASSERT_EQ(names.size(), 6u);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], String16(expected[i])) << i;
}

TEST(RegistryNames, NamesOutsideTheRulesAreRefused) {
    Registry registry;
    EXPECT_EQ(registry.add(String16(), at(1), 1), BAD_VALUE);
    // No zero unit and no control character, C0, DEL or C1.
    for (char16_t unit : {u'\0', u'\n', u'\x1b', u'\x1f', u'\x7f', u'\x80', u'\x9f'}) {
        // The length is given so that a zero unit stays inside the name instead of ending it.
        const char16_t name[] = {u'a', unit, u'b'};
        EXPECT_EQ(registry.add(String16(name, 3), at(1), 1), BAD_VALUE) << int(unit);
    }
    // Only control units are refused: space, tilde, no-break space, line separator and the
    // replacement character all pass.
    for (char16_t unit : {u' ', u'~', u'\xa0', u'\x2028', u'\xfffd'}) {
        const char16_t name[] = {u'a', unit, u'b'};
        EXPECT_EQ(registry.add(String16(name, 3), at(1), 1), OK) << int(unit);
    }
    // kMaxServiceName units is the longest name accepted; one more is refused.
    EXPECT_EQ(registry.add(String16(std::string(kMaxServiceName + 1, 'n').c_str()), at(1), 1),
              BAD_VALUE);
    EXPECT_EQ(registry.add(String16(std::string(kMaxServiceName, 'n').c_str()), at(1), 1), OK);
}

// Two limits apply: kMaxNamesPerConnection names per connection, answered TOO_MANY_NAMES, and
// kMaxServices in the table, answered TABLE_FULL. Pointing a name a connection already holds
// elsewhere counts against neither.
TEST(RegistryNames, EachConnectionAndTheTableHaveAFixedCapacity) {
    Registry registry;
    for (size_t i = 0; i < kMaxNamesPerConnection; ++i) {
        ASSERT_EQ(registry.add(String16(std::to_string(i).c_str()), at(1), 1), OK);
    }
    EXPECT_EQ(registry.add(String16("one more"), at(1), 1), TOO_MANY_NAMES);
    EXPECT_EQ(registry.add(String16("0"), at(2), 1), OK);  // pointing a held name elsewhere
    for (size_t i = kMaxNamesPerConnection; i < kMaxServices; ++i) {
        // i / kMaxNamesPerConnection is 1 for the first batch after connection 1's, so that batch
        // goes to connection 3, the next to 4, and so on, each batch within the per-connection
        // cap.
        ConnectionId owner = 2 + i / kMaxNamesPerConnection;
        ASSERT_EQ(registry.add(String16(std::to_string(i).c_str()), at(1), owner), OK);
    }
    // Connection 100 holds nothing, so the refusal is the table's, not the connection's.
    EXPECT_EQ(registry.add(String16("one more"), at(1), 100), TABLE_FULL);
    // A name that goes makes room for one.
    EXPECT_EQ(registry.dropOwner(1), kMaxNamesPerConnection);
    EXPECT_EQ(registry.add(String16("one more"), at(1), 100), OK);
    // A full listing of the longest names still fits one parcel.
    Parcel reply;
    // The count comes first, then kMaxServices names of kMaxServiceName units each, the largest
    // listing the registry can hold. error() stays OK only if all of it fits the parcel's limit.
    reply.writeInt32(static_cast<int32_t>(kMaxServices));
    std::string longest(kMaxServiceName, 'n');
    for (size_t i = 0; i < kMaxServices; ++i) reply.writeString16(String16(longest.c_str()));
    EXPECT_EQ(reply.error(), OK);
}

TEST(RegistryNames, EachUserHasAShareOfTheTableAndRootTheLastEighth) {
    // The constructor's list names the users that may take the reserved last names, here 0 and
    // 100; add takes the registrant's uid as its fourth argument.
    Registry registry({0, 100});
    ConnectionId owner = 1;
    auto fill = [&](uid_t user, size_t count) {
        ++owner;  // a connection of its own
        size_t taken = 0;
        // After ++taken, owner grows by one whenever taken reaches a multiple of
        // kMaxNamesPerConnection. No connection reaches its own cap, so only the user's share or
        // the table stops the loop.
        for (; taken < count; ++taken, owner += taken % kMaxNamesPerConnection == 0) {
            std::string name = std::to_string(user) + "." + std::to_string(taken);
            if (registry.add(String16(name.c_str()), at(1), owner, user) != OK) break;
        }
        return taken;
    };
    EXPECT_EQ(fill(1, kMaxNamesPerUser + 1), kMaxNamesPerUser);
    // A new connection of user 1 is still refused: the share is per user, not per connection.
    EXPECT_EQ(registry.add(String16("1.more"), at(1), 9999, 1), USER_SHARE_FULL);
    EXPECT_EQ(fill(2, kMaxNamesPerUser), kMaxNamesPerUser);
    EXPECT_EQ(fill(3, kMaxNamesPerUser), kMaxNamesPerUser);
    // The other users together leave the last eighth to root and the manager's own user.
    EXPECT_EQ(fill(4, kMaxNamesPerUser), kMaxServices - kReservedNames - 3 * kMaxNamesPerUser);
    EXPECT_EQ(fill(0, kReservedNames / 2), kReservedNames / 2);
    // User 100 asks for the whole table but gets only the half of the reserved names that root
    // left, and the table is then full.
    EXPECT_EQ(fill(100, kMaxServices), kReservedNames / 2);
    EXPECT_EQ(registry.size(), kMaxServices);
}

// The status of each request that the service manager refuses, as the wire document lists them.
TEST(ManagerStatuses, EachRefusalHasItsOwnStatus) {
    // One session over one registry answers every case below in order; only the last case
    // registers echo, and the find at the end checks that.
    Registry registry;
    Watches watches;
    RegistrationPolicy policy(0);
    ManagerSession session(registry, watches, policy, 1, PeerCredentials{42, 0, 0});
    // Builds a manager request: the interface token, then whatever the given writer adds.
    auto request = [](auto&& write) {
        Parcel data;
        data.writeInterfaceToken(String16(kServiceManagerDescriptor));
        write(data);
        return data;
    };
    auto name = [](Parcel& data) { data.writeString16(String16("echo")); };
    auto reference = [&](uint64_t token, uint32_t object) {
        return request([&](Parcel& data) {
            name(data);
            data.writeObjectAddress(ObjectAddress{hostSocketName(42, token), token, object, 42, 0});
        });
    };
    Parcel cut = request(name);
    Parcel truncated;
    // The request's bytes less the last four, with no objects, so reading the name runs past the
    // end.
    truncated.setData(cut.data(), cut.dataSize() - 4, nullptr, 0);
    // Bytes as a peer sends them, without a type table: written here, a table would record
    // the two words as int32 values, and reading them as a name would be BAD_TYPE.
    Parcel words = request([](Parcel& data) {
        data.writeInt32(1);
        data.writeInt32(-1);
    });
    Parcel unterminated;
    unterminated.setData(words.data(), words.dataSize(), nullptr, 0);
    // One request: the code and host token set in the frame header, the body, and the status
    // expected back.
    struct Case {
        const char* what;
        uint32_t code;
        uint64_t token;
        Parcel data;
        StatusCode status;
    } cases[] = {
        {"a request to a host token", manager_code::kFind, 7, request(name), DEAD_OBJECT},
        {"no interface token", manager_code::kFind, 0, Parcel(), BAD_VALUE},
        {"an unknown code", 99, 0, request(name), UNKNOWN_CODE},
        {"a name past the end", manager_code::kFind, 0, truncated, NOT_ENOUGH_DATA},
        {"a name without its zero unit", manager_code::kWatch, 0, unterminated, BAD_VALUE},
        {"a reference past the end", manager_code::kRegister, 0, request(name), NOT_ENOUGH_DATA},
        {"a reference without a token", manager_code::kRegister, 0, reference(0, 1), BAD_VALUE},
        {"a reference to object 0", manager_code::kRegister, 0, reference(7, 0), BAD_VALUE},
        {"a wait past 60 s", manager_code::kNextChange, 0,
         request([](Parcel& data) { data.writeInt32(60001); }), BAD_VALUE},
        {"no change within no wait", manager_code::kNextChange, 0,
         request([](Parcel& data) { data.writeInt32(0); }), TIMED_OUT},
        {"a registration", manager_code::kRegister, 0, reference(7, 1), OK},
    };
    for (Case& each : cases) {
        SCOPED_TRACE(each.what);
        FrameHeader header;
        header.codeOrStatus = each.code;
        header.hostToken = each.token;
        StatusCode status = OK;
        Parcel reply;
        // Every case, refused or not, is answered with a reply, and the refusal travels as the
        // status.
        EXPECT_EQ(session.answer(header, each.data, &status, &reply),
                  ManagerSession::Answer::Reply);
        EXPECT_EQ(status, each.status);
    }
    EXPECT_NE(registry.find(String16("echo")), nullptr);
}

}  // namespace
}  // namespace kelvo
