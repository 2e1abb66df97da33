// The platform's daemons as separate processes: lifetimes, registrations, hostile peers, and the
// service manager's policy and address.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/ServiceManagerClient.h"
#include "platform/ipc/ServiceWatcher.h"
#include "platform/ipc/Socket.h"
#include "platform/ipc/Wire.h"
#include "platform/ipc/host/LocalBinder.h"
#include "platform/ipc/host/ServiceHost.h"
#include "platform/text/Unicode.h"
#include "tests/system/RawPeer.h"
#include "tests/system/SystemTest.h"

namespace kelvo::system_test {
namespace {

constexpr uid_t kNobody = 65534;

// --- Lifetimes of the daemons -------------------------------------------------------------------

using PlatformTest = SystemTest;

// Each signal gets a full round: a fresh manager and host, the host stopped first and then the
// manager. The second round's manager can only start if the first round's manager let go of the
// address.
TEST_F(PlatformTest, DaemonsExitZeroOnSigtermAndSigint) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Process* manager = startManager();
        ASSERT_NE(manager, nullptr);
        Process* host = startServices({"echo=kelvo.test.IEcho"});
        ASSERT_NE(host, nullptr);
        RawPeer idle;  // a connected client does not keep the daemon from stopping
        ASSERT_TRUE(idle.connected());

        // Stopping the host while the manager still runs lets the manager see its registration
        // end, so the check below gets "not found" and not the no-manager failure.
        host->signal(signal);
        EXPECT_EQ(host->wait(5s), ExitStatus::exitedWith(0));
        EXPECT_EQ(host->err(), "");
        // The name went with its host.
        EXPECT_EQ(kelvo({"check", "echo"}).out, "Service echo: not found\n");

        manager->signal(signal);
        EXPECT_EQ(manager->wait(5s), ExitStatus::exitedWith(0));
        EXPECT_EQ(manager->err(), "");
        // Exit status 20 is what kelvo gives when no service manager answers, as the other-user
        // test shows with its "Unable to get default service manager!" message.
        EXPECT_EQ(kelvo({"list"}).status, ExitStatus::exitedWith(20));
        // The address is free again for the next round.
    }
}

// The second manager is started with start() rather than startManager() because it is expected
// never to become ready. It must exit 1 with a prefixed "already in use" message and leave the
// first manager's registry untouched.
TEST_F(PlatformTest, SecondServiceManagerOnTheSameAddressExitsOne) {
    ASSERT_NE(startManager(), nullptr);
    ASSERT_NE(startServices({"echo=kelvo.test.IEcho"}), nullptr);
    Process* second = start(managerCommand());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->wait(5s), ExitStatus::exitedWith(1));
    EXPECT_EQ(second->out(), "");
    // An rfind at position 0 that returns 0 is a starts-with test on the stderr text.
    EXPECT_EQ(second->err().rfind("kelvo-servicemanager: ", 0), 0u) << second->err();
    EXPECT_NE(second->err().find("already in use"), std::string::npos) << second->err();
    // The first one still serves, its registry intact.
    ToolRun run = kelvo({"list"});
    EXPECT_EQ(run.out, "Found 1 services:\n0\techo: [kelvo.test.IEcho]\n") << run;
}

TEST_F(PlatformTest, RegistrationsVanishAtOnceWhenTheirHostIsKilled) {
    ASSERT_NE(startManager(), nullptr);
    // This host owns two of the three names, so killing it must drop exactly a1 and a2 and keep b1
    // at index 0.
    Process* doomed = startServices({"a1=kelvo.test.IA", "a2=kelvo.test.IA"});
    ASSERT_NE(doomed, nullptr);
    ASSERT_NE(startServices({"b1=kelvo.test.IB"}), nullptr);
    EXPECT_EQ(kelvo({"list"}).out,
              "Found 3 services:\n0\ta1: [kelvo.test.IA]\n1\ta2: [kelvo.test.IA]\n"
              "2\tb1: [kelvo.test.IB]\n");

    // SIGKILL gives the host no chance to unregister. The manager has to drop the names itself
    // when the host's connection ends.
    doomed->signal(SIGKILL);
    ASSERT_EQ(doomed->wait(5s), ExitStatus::killedBy(SIGKILL));
    // Asked straight after the host has been reaped: no stale entry, no waiting.
    ToolRun check = kelvo({"check", "a1"});
    EXPECT_EQ(check.out, "Service a1: not found\n") << check;
    ToolRun list = kelvo({"list"});
    EXPECT_EQ(list.out, "Found 1 services:\n0\tb1: [kelvo.test.IB]\n") << list;
    // The time bound shows the list is not held up by a timeout on the dead host's entries.
    EXPECT_LT(list.elapsed, 1500ms) << list;
    ToolRun call = kelvo({"call", "a2", "1"});
    EXPECT_EQ(call.err, "kelvo: Service a2 does not exist\n") << call;
}

TEST_F(PlatformTest, LiveNameCannotBeTakenButAFreedOneCan) {
    ASSERT_NE(startManager(), nullptr);
    Process* owner = startServices({"--log", "echo=kelvo.test.IEcho"});
    ASSERT_NE(owner, nullptr);

    // The intruder's first name is free and its second is taken. The whole host fails, and the
    // name it did get is expected to be gone afterwards.
    Process* intruder =
        start(servicesCommand({"fresh=kelvo.test.IFresh", "echo=kelvo.test.IOther"}));
    ASSERT_NE(intruder, nullptr);
    EXPECT_EQ(intruder->wait(5s), ExitStatus::exitedWith(1));
    EXPECT_EQ(intruder->out(), "");  // never ready
    EXPECT_NE(intruder->err().find("echo"), std::string::npos) << intruder->err();
    EXPECT_NE(intruder->err().find("already registered"), std::string::npos) << intruder->err();
    // What the intruder did register went with it.
    EXPECT_EQ(kelvo({"check", "fresh"}).out, "Service fresh: not found\n");

    // The name still leads to its owner.
    ToolRun run = kelvo({"call", "echo", "7"});
    EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
    // The logged line ends with the hex of the request's data, which here is only the interface
    // token. The beta call further down adds hexWord(1) for its i32 argument.
    EXPECT_EQ(logUntil(*owner, "echo 7 ").back(), "echo 7 0 " + hexToken(u"kelvo.test.IEcho"));

    owner->signal(SIGKILL);
    ASSERT_EQ(owner->wait(5s), ExitStatus::killedBy(SIGKILL));
    // Once the owner is killed the name is free, so a host with a different interface can claim
    // it.
    ASSERT_NE(startServices({"echo=kelvo.test.INew"}), nullptr);
    EXPECT_EQ(kelvo({"list"}).out, "Found 1 services:\n0\techo: [kelvo.test.INew]\n");
}

TEST_F(PlatformTest, NamesOutsideTheLimitsAreRefused) {
    ASSERT_NE(startManager(), nullptr);
    // 127 characters are accepted and 128 are refused, so the limit sits between the two. The
    // refusal message must quote the rejected name.
    const std::string longest(127, 'n');
    ASSERT_NE(startServices({longest + "=kelvo.test.ILong"}), nullptr);
    EXPECT_EQ(kelvo({"check", longest}).out, "Service " + longest + ": found\n");

    const std::string tooLong(128, 'm');
    Process* refused = start(servicesCommand({tooLong + "=kelvo.test.ILong"}));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->wait(5s), ExitStatus::exitedWith(1));
    EXPECT_NE(refused->err().find(tooLong), std::string::npos) << refused->err();
    EXPECT_EQ(kelvo({"list"}).out, "Found 1 services:\n0\t" + longest + ": [kelvo.test.ILong]\n");
}

TEST_F(PlatformTest, WatchersLearnWhenANameComesAndGoesAndWaitsEnd) {
    // A wait begun before any service manager runs rides it out and sees the name come.
    auto early = std::async(std::launch::async, [] {
        // This lookup starts before any manager runs and has 10s to succeed. Its result is only
        // collected after echo has been registered.
        sp<IBinder> service;
        return findServiceWithin(String16("echo"), 10s, &service) == OK && service != nullptr;
    });
    ASSERT_NE(startManager(), nullptr);
    sp<IBinder> service;
    auto started = Clock::now();
    // "other" is never registered, so the lookup must report TIMED_OUT and only after waiting out
    // its full 300ms.
    EXPECT_EQ(findServiceWithin(String16("other"), 300ms, &service), TIMED_OUT);
    EXPECT_GE(Clock::now() - started, 300ms);

    sp<ServiceWatcher> watcher = ServiceWatcher::connect();
    ASSERT_NE(watcher, nullptr);
    // watch() also reports the name's current binding, which is null here because echo is not
    // registered yet.
    ASSERT_EQ(watcher->watch(String16("echo"), &service), OK);
    EXPECT_EQ(service, nullptr);
    String16 name;
    EXPECT_EQ(watcher->nextChange(200ms, &name, &service), TIMED_OUT);
    // The loop starts at 1 because echo already holds one slot, which fills exactly kMaxNames. The
    // next watch must then be refused with TOO_MANY_NAMES.
    for (int i = 1; i < static_cast<int>(ServiceWatcher::kMaxNames); ++i) {
        ASSERT_EQ(watcher->watch(String16(("n" + std::to_string(i)).c_str()), &service), OK);
    }
    EXPECT_EQ(watcher->watch(String16("one.too.many"), &service), TOO_MANY_NAMES);

    Process* host = startServices({"echo=kelvo.test.IEcho"});
    ASSERT_NE(host, nullptr);
    // The registration reaches the watcher as a change carrying a live binder. The descriptor
    // query through that binder proves it leads to the real host.
    ASSERT_EQ(watcher->nextChange(5s, &name, &service), OK);
    EXPECT_EQ(name, String16("echo"));
    ASSERT_NE(service, nullptr);
    Parcel reply;
    ASSERT_EQ(service->sendTransaction(kDescriptorQuery, Parcel(), reply, 0), OK);
    EXPECT_EQ(reply.readString16(), String16("kelvo.test.IEcho"));
    // get() blocks until the early lookup returns, so this checks that the lookup begun before the
    // manager existed did find echo.
    EXPECT_TRUE(early.get());

    host->signal(SIGKILL);
    ASSERT_EQ(host->wait(5s), ExitStatus::killedBy(SIGKILL));
    // When the host dies, the watcher gets a change for the same name with a null service.
    ASSERT_EQ(watcher->nextChange(5s, &name, &service), OK);
    EXPECT_EQ(name, String16("echo"));
    EXPECT_EQ(service, nullptr);
}

TEST_F(PlatformTest, HostRegistersAgainAfterTheServiceManagerRestarts) {
    Process* first = startManager();
    ASSERT_NE(first, nullptr);
    Process* host = startServices({"--log", "alpha=kelvo.test.IAlpha", "beta=kelvo.test.IBeta"});
    ASSERT_NE(host, nullptr);

    // Only the manager stops here. The host must survive it and register its names again on its
    // own once a new manager comes.
    first->signal(SIGTERM);
    ASSERT_EQ(first->wait(5s), ExitStatus::exitedWith(0));
    // While no manager runs, check fails with the no-manager status 20 instead of reporting not
    // found.
    EXPECT_EQ(kelvo({"check", "alpha"}).status, ExitStatus::exitedWith(20));
    EXPECT_TRUE(host->running());

    ASSERT_NE(startManager(), nullptr);
    auto restarted = Clock::now();
    EXPECT_TRUE(waitForRegistration("alpha", true, 1500ms));
    EXPECT_TRUE(waitForRegistration("beta", true, 1500ms));
    // Both names must be back within 1500ms of the restart, in their original order at indexes 0
    // and 1.
    EXPECT_LT(Clock::now() - restarted, 1500ms);
    EXPECT_EQ(kelvo({"list"}).out,
              "Found 2 services:\n0\talpha: [kelvo.test.IAlpha]\n1\tbeta: [kelvo.test.IBeta]\n");
    ToolRun run = kelvo({"call", "beta", "3", "i32", "1"});
    EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
    EXPECT_EQ(logUntil(*host, "beta 3 ").back(),
              "beta 3 0 " + hexToken(u"kelvo.test.IBeta") + hexWord(1));
    // The host is still expected to be running, and it must have written nothing to stderr across
    // the manager's restart.
    host->wait(0ms);
    EXPECT_EQ(host->err(), "");
}

// --- Hostile and idle peers ------------------------------------------------------------------

TEST_F(PlatformTest, MalformedOrOversizedFrameDisconnectsOnlyItsSender) {
    ASSERT_NE(startManager(), nullptr);
    ASSERT_NE(startServices({"echo=kelvo.test.IEcho"}), nullptr);
    RawPeer bystander;
    ASSERT_TRUE(bystander.connected());
    // The raw encoding is right: a well-formed descriptor query is answered with OK.
    ASSERT_TRUE(bystander.send(managerRequest(DESCRIPTOR_QUERY_CODE)));
    ASSERT_EQ(bystander.readReplyStatus(), 0u);

    // Each case builds a frame from a well-formed header with one field changed, or with a body
    // whose length contradicts the header.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The 1 MiB limit is exclusive: 1024*1024+4 is a single 4-byte word past it. A data size of 6
    // is not a multiple of 4.
    std::vector<Case> cases = {
        {"bad magic", rawFrame([](RawHeader& h) { h.magic = 0x12345678; })},
        {"unknown kind", rawFrame([](RawHeader& h) { h.kind = 3; })},
        {"a reply sent as a request", rawFrame([](RawHeader& h) { h.kind = 2; })},
        {"reserved word set", rawFrame([](RawHeader& h) { h.reserved = 1; })},
        {"data over 1 MiB", rawFrame([](RawHeader& h) { h.dataSize = 2 * 1024 * 1024; })},
        {"data one word over 1 MiB", rawFrame([](RawHeader& h) { h.dataSize = 1024 * 1024 + 4; })},
        {"data size not whole words",
         withBody(rawHeader([](RawHeader& h) { h.dataSize = 6; }), std::vector<uint8_t>(8))},
        {"more objects than fit", rawFrame([](RawHeader& h) {
             h.dataSize = 8;
             h.objectCount = 2;
         })},
        {"object offset on no object", withBody(rawHeader([](RawHeader& h) {
                                                    // The 12-byte body holds the 8 data bytes plus one
                                                    // offset word, and that offset points at no object.
                                                    h.dataSize = 8;
                                                    h.objectCount = 1;
                                                }),
                                                std::vector<uint8_t>(12))},
        {"garbage", std::vector<uint8_t>(64, 0xFF)},
        // The service manager's requests are small; a larger one is not read at all.
        {"request one word over its limit", rawFrame([](RawHeader& h) {
             // This frame is otherwise valid and targets the manager with a size just past
             // kMaxManagerRequest. The manager must drop the connection without reading it.
             h.code = DESCRIPTOR_QUERY_CODE;
             h.dataSize = kMaxManagerRequest + 4;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case uses a fresh connection, so one dropped connection cannot hide the result of
        // the next case.
        RawPeer peer;
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send(c.bytes));
        EXPECT_TRUE(peer.closedByPeer());
    }

    // A request at the limit is answered.
    RawPeer large;
    ASSERT_TRUE(large.connected());
    // A body of exactly kMaxManagerRequest zero bytes is still answered with status 0, so the
    // limit is inclusive.
    ASSERT_TRUE(large.send(withBody(rawHeader([](RawHeader& h) {
                                        h.code = DESCRIPTOR_QUERY_CODE;
                                        h.dataSize = kMaxManagerRequest;
                                    }),
                                    std::vector<uint8_t>(kMaxManagerRequest))));
    EXPECT_EQ(large.readReplyStatus(), 0u);

    // Everyone else carries on: the bystander's connection and new clients alike.
    ASSERT_TRUE(bystander.send(managerRequest(manager_code::kFind, "echo")));
    // The bystander connected before any bad frame was sent and still gets its find answered.
    EXPECT_EQ(bystander.readReplyStatus(), 0u);
    ToolRun run = kelvo({"list"});
    EXPECT_EQ(run.out, "Found 1 services:\n0\techo: [kelvo.test.IEcho]\n") << run;
}

// A peer may send its next requests before the answers come. Each is answered, in order,
// whether the loop read them or the worker that waits for the connection's next request, and
// a broken frame after them costs only that peer its connection.
TEST_F(PlatformTest, RequestsSentTogetherAreAnsweredInOrder) {
    ASSERT_NE(startManager(), nullptr);
    ASSERT_NE(startServices({"echo=kelvo.test.IEcho"}), nullptr);
    // addressOf supplies echo's host socket, token and object id, so the test can talk to the host
    // directly, bypassing the manager.
    ObjectAddress echo = addressOf("echo");
    ASSERT_NE(echo.socketName, "");
    // Joining the frames makes them go out in one send, so the server can receive them all in a
    // single read.
    auto together = [](const std::vector<std::vector<uint8_t>>& frames) {
        std::vector<uint8_t> bytes;
        for (const auto& frame : frames) bytes.insert(bytes.end(), frame.begin(), frame.end());
        return bytes;
    };
    const std::vector<uint8_t> garbage(64, 0xFF);

    RawPeer manager;
    // The replies must come in request order: 0 for the find, UNKNOWN_CODE for code 99, and 0 for
    // the descriptor query. Then the garbage ends the connection.
    ASSERT_TRUE(
        manager.send(together({managerRequest(manager_code::kFind, "echo"), managerRequest(99),
                               managerRequest(DESCRIPTOR_QUERY_CODE), garbage})));
    EXPECT_EQ(manager.readReplyStatus(), 0u);
    EXPECT_EQ(manager.readReplyStatus(), static_cast<uint32_t>(UNKNOWN_CODE));
    EXPECT_EQ(manager.readReplyStatus(), 0u);
    EXPECT_TRUE(manager.closedByPeer());

    std::vector<uint8_t> query = hostRequest(echo.hostToken, echo.objectId, DESCRIPTOR_QUERY_CODE);
    // Object id 0 names no published object, so the host answers DEAD_OBJECT and keeps the
    // connection open.
    std::vector<uint8_t> nowhere = hostRequest(echo.hostToken, 0, DESCRIPTOR_QUERY_CODE);
    // The two rounds make the batch land on a fresh connection and on one that has just answered a
    // request.
    for (bool afterAnAnswer : {false, true}) {
        SCOPED_TRACE(afterAnAnswer ? "just after an answer" : "first on the connection");
        RawPeer host(echo.socketName);
        ASSERT_TRUE(host.connected());
        if (afterAnAnswer) {
            ASSERT_TRUE(host.send(query));
            ASSERT_EQ(host.readReplyStatus(), 0u);
        }
        ASSERT_TRUE(host.send(together({query, nowhere, query, garbage})));
        EXPECT_EQ(host.readReplyStatus(), 0u);
        EXPECT_EQ(host.readReplyStatus(), static_cast<uint32_t>(DEAD_OBJECT));
        EXPECT_EQ(host.readReplyStatus(), 0u);
        EXPECT_TRUE(host.closedByPeer());
    }

    // The host connections that were closed for garbage must not have cost echo its registration.
    ToolRun run = kelvo({"list"});
    EXPECT_EQ(run.out, "Found 1 services:\n0\techo: [kelvo.test.IEcho]\n") << run;
}

TEST_F(PlatformTest, IdleAndStuckClientsDoNotDelayOthers) {
    ASSERT_NE(startManager(), nullptr);
    ASSERT_NE(startServices({"echo=kelvo.test.IEcho"}), nullptr);

    // Four stuck connections stay open for the rest of the test while the real tool runs against
    // the manager.
    RawPeer silent;  // connects and never sends or reads
    RawPeer halfHeader;
    RawPeer halfBody;
    RawPeer neverReads;
    ASSERT_TRUE(silent.connected() && halfHeader.connected() && halfBody.connected() &&
                neverReads.connected());
    std::vector<uint8_t> header = managerRequest(manager_code::kList);
    // The request is cut to its first 20 bytes, so this peer stops partway through a frame.
    header.resize(20);
    ASSERT_TRUE(halfHeader.send(header));
    // This header promises 4096 data bytes but only 100 follow, so the frame stops partway through
    // its body.
    std::vector<uint8_t> partial = rawFrame([](RawHeader& h) {
        h.code = manager_code::kList;
        h.dataSize = 4096;
    });
    partial.resize(partial.size() + 100);
    ASSERT_TRUE(halfBody.send(partial));
    // Requests sent as fast as the service manager takes them, their replies never read.
    std::vector<uint8_t> request = managerRequest(manager_code::kFind, "echo");
    auto floodEnd = Clock::now() + 300ms;
    while (Clock::now() < floodEnd) {
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
        // would kill the test.
        ssize_t sent = ::send(neverReads.fd(), request.data(), request.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // dropped: fine too
        if (sent < 0) {
            // When the send would block, wait up to 10ms for room to write, then try again until
            // the 300ms are up.
            pollfd entry{neverReads.fd(), POLLOUT, 0};
            ::poll(&entry, 1, 10);
        } else if (static_cast<size_t>(sent) < request.size()) {
            break;  // a torn request; the rest stays unsent
        }
    }

    // Every command must succeed, print something and finish within 1500ms while all four stuck
    // peers are still connected.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"check", "echo"}, {"list"}, {"call", "echo", "1"}}) {
        ToolRun run = kelvo(words);
        EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run;
        EXPECT_NE(run.out, "") << run;
        EXPECT_LT(run.elapsed, 1500ms) << run;
    }
    EXPECT_EQ(kelvo({"check", "echo"}).out, "Service echo: found\n");
}

// --- Who may register ------------------------------------------------------------------------

TEST_F(PlatformTest, OnlyRootRegistersButAnyoneLooksUp) {
    // The test needs to switch users, so it is skipped where that is impossible.
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    ASSERT_NE(startManager(), nullptr);
    ASSERT_NE(startServices({"echo=kelvo.test.IEcho"}), nullptr);

    // Through the platform library, in a child that has given up root.
    Process* child = adopt(Process::forkRunning(
        [] {
            // Each failing step returns its own code, 3, 4 or 5, so the exit status shows where
            // the child stopped. Reaching _exit(0) means all three steps succeeded.
            ServiceHost host;
            if (host.start() != OK) return 3;
            sp<LocalBinder> object = new LocalBinder(String16("kelvo.test.INobody"));
            if (host.publish(object) != OK) return 4;
            ServiceManagerClient client;
            if (client.connect() != OK) return 5;
            // Printing the uid confirms the child really runs as kNobody and not as root.
            std::printf("uid %u\n", static_cast<unsigned>(::getuid()));
            std::printf("register %d\n", client.registerService(String16("nobody"), object));
            std::printf("host register %d\n", host.registerService(String16("nobody2"), object));
            std::printf("find %d\n", client.findService(String16("echo")) != nullptr);
            std::printf("list");
            for (const String16& name : client.listServiceNames()) {
                std::printf(" %s", utf8FromUtf16(name.data(), name.size()).c_str());
            }
            std::printf("\n");
            std::fflush(stdout);
            ::_exit(0);
        },
        StartOptions::asUser(kNobody)));
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child->wait(10s), ExitStatus::exitedWith(0)) << child->err();
    // Both ways of registering are denied to this user, while finding and listing still work.
    EXPECT_EQ(child->out(), "uid 65534\nregister " + std::to_string(PERMISSION_DENIED) +
                                "\nhost register " + std::to_string(PERMISSION_DENIED) +
                                "\nfind 1\nlist echo\n");

    // The real binaries under that user.
    StartOptions nobody = StartOptions::asUser(kNobody);
    // The real host binary is run as the same user and must fail with the policy message on
    // stderr.
    Process* host = start(servicesCommand({"nobody=kelvo.test.INobody"}), nobody);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->wait(5s), ExitStatus::exitedWith(1));
    EXPECT_EQ(host->err(),
              "kelvo-services: cannot register nobody: the service manager's policy does not "
              "allow it\n");
    ToolRun check = kelvo({"check", "echo"}, 10s, nobody);
    EXPECT_EQ(check.out, "Service echo: found\n") << check;
    ToolRun list = kelvo({"list"}, 10s, nobody);
    EXPECT_EQ(list.out, "Found 1 services:\n0\techo: [kelvo.test.IEcho]\n") << list;
    ToolRun call = kelvo({"call", "echo", "2", "i32", "5"}, 10s, nobody);
    EXPECT_EQ(call.status, ExitStatus::exitedWith(0)) << call;
    // Only the start of the call's output is compared, which includes the size of the reply
    // parcel.
    EXPECT_TRUE(call.out.rfind("Result: Parcel(48 bytes", 0) == 0) << call;
}

TEST_F(PlatformTest, AServiceManagerOfAnotherUserIsNobodysButItsUsers) {
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    // A service manager running as an ordinary user serves that user only: its own hosts
    // register and its own kelvo lists, while root and a third user take it for no service
    // manager at all, as they must take anyone who binds the address before the real one.
    const uid_t managerUser = 65533;
    // The manager and its host both run as managerUser. startReady is expected to return them only
    // once they report ready.
    ASSERT_NE(startReady(managerCommand(), StartOptions::asUser(managerUser)), nullptr);
    ASSERT_NE(
        startReady(servicesCommand({"mine=kelvo.test.IMine"}), StartOptions::asUser(managerUser)),
        nullptr);
    // root and kNobody each start a host that must keep running unregistered. Their kelvo must
    // find no manager at all.
    for (uid_t user : {uid_t{0}, kNobody}) {
        // Their host serves on, waiting for a service manager it can trust.
        Process* stranger =
            startReady(servicesCommand({"theirs=kelvo.test.ITheirs"}), StartOptions::asUser(user));
        ASSERT_NE(stranger, nullptr);
        // A nullopt from the 300ms wait means the stranger's host is still running when the wait
        // ends.
        EXPECT_EQ(stranger->wait(300ms), std::nullopt);
        EXPECT_EQ(stranger->err(),
                  "kelvo-services: no service manager answers yet; the services will be "
                  "registered as soon as one does\n");
        ToolRun run = kelvo({"list"}, 10s, StartOptions::asUser(user));
        EXPECT_EQ(run.status, ExitStatus::exitedWith(20)) << run;
        EXPECT_EQ(run.err, "kelvo: Unable to get default service manager!\n") << run;
    }
    ToolRun run = kelvo({"list"}, 10s, StartOptions::asUser(managerUser));
    EXPECT_EQ(run.out, "Found 1 services:\n0\tmine: [kelvo.test.IMine]\n") << run;
}

// --- The service manager's policy and address, as an administrator runs it -----------------

// Every kind of bad policy, and how its message goes on after the file's name.
const struct {
    const char* text;  // null: no file at all, or a file of the kind below
    // The expected text is whatever follows the policy path on the daemon's stderr. The test
    // compares it with policy_ + error + "\n".
    const char* error;
    // kind is only read when text is null. writePolicy then makes a FIFO or a directory at the
    // policy path.
    mode_t kind = 0;  // S_IFIFO, S_IFDIR: a path of that kind in place of the file
} kBadPolicies[] = {
    {"# rules\n\nallowed uid:1 b\n", ":3: unknown word 'allowed': a rule is 'allow WHO PATTERN'"},
    {"allow uid:6553x a.*\n", ":1: malformed uid '6553x': a decimal number below 4294967295"},
    {"allow user:kelvo-no-such-user a.*\n", ":1: unknown user 'kelvo-no-such-user'"},
    {"allow group:kelvo-no-such-group a.*\n", ":1: unknown group 'kelvo-no-such-group'"},
    {"allow uid:65534\n",
     ":1: empty pattern: a rule ends with a service name, or a prefix and '*'"},
    {"allow uid:65534 a*.b\n", ":1: '*' anywhere but at the end of pattern 'a*.b'"},
    {nullptr, ": cannot be read: No such file or directory"},
    // Never opened, so nothing waits for a writer that never comes.
    {nullptr, ": cannot be read: a FIFO, not a regular file", S_IFIFO},
    {nullptr, ": cannot be read: a directory, not a regular file", S_IFDIR},
};

// A fixture that gives each test its own policy file path and a manager command line that points
// at it.
class ManagerTest : public SystemTest {
  protected:
    void TearDown() override {
        SystemTest::TearDown();
        // The policy file is removed only after the base teardown has run.
        std::remove(policy_.c_str());
    }
    void writePolicy(const char* text, mode_t kind = 0) {
        // std::remove also removes an empty directory, so a directory or FIFO left by the previous
        // case is cleared first. Otherwise mkfifo and mkdir would fail on the existing path.
        std::remove(policy_.c_str());
        // The temporary ofstream is flushed and closed at the end of this statement, before any
        // manager reads the file.
        if (text != nullptr) std::ofstream(policy_) << text;
        if (kind == S_IFIFO) {
            EXPECT_EQ(::mkfifo(policy_.c_str(), 0644), 0);
        } else if (kind == S_IFDIR) {
            EXPECT_EQ(::mkdir(policy_.c_str(), 0755), 0);
        }
    }
    // A kelvo-services that registers name, run as options say.
    Process* host(const std::string& name, StartOptions options = StartOptions::asUser(kNobody)) {
        // The host is started without waiting for readiness. Callers either waitReady() or wait()
        // for its exit.
        return start(servicesCommand({name + "=kelvo.test.IEcho"}), options);
    }
    void expectRefused(const std::string& name,
                       StartOptions options = StartOptions::asUser(kNobody)) {
        // A refused host must exit 1 with exactly the policy message and nothing else on stderr.
        Process* refused = host(name, options);
        EXPECT_EQ(refused->wait(5s), ExitStatus::exitedWith(1));
        EXPECT_EQ(refused->err(), "kelvo-services: cannot register " + name +
                                      ": the service manager's policy does not allow it\n");
    }

    // Including the pid in the file name keeps separate test processes from sharing one policy
    // file.
    const std::string policy_ = "/tmp/kelvo-policy-" + std::to_string(::getpid()) + ".conf";
    // Members are built in declaration order, so policy_ must stay declared above manager_, which
    // reads it.
    const std::vector<std::string> manager_{managerCommand()[0], "--policy", policy_};
};

TEST_F(ManagerTest, HostsOfOtherUsersPublishWhatThePolicyGrantsWhichAHangupReloads) {
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    const group* users = ::getgrnam("users");
    if (users == nullptr) GTEST_SKIP() << "no group named users";
    // Two rules: uid 65534 may register names starting with a., and members of group users may
    // register names starting with team.
    writePolicy("allow uid:65534 a.*\nallow group:users team.*\n");
    Process* manager = startReady(manager_);
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(host("a.one")->waitReady());
    ToolRun call = kelvo({"call", "a.one", "2", "i32", "5"});
    EXPECT_EQ(call.out.rfind("Result: Parcel(", 0), 0u) << call;
    StartOptions member = StartOptions::asUser(65533);
    // The users group is given to the 65533 host as a supplementary group. That is what lets
    // team.one through, while the same uid without it is refused team.two.
    member.groups = {users->gr_gid};
    ASSERT_TRUE(host("team.one", member)->waitReady());
    // This host runs as the default kNobody user, and "other" matches neither rule.
    expectRefused("other");
    expectRefused("team.two", StartOptions::asUser(65533));

    // Every kind of bad policy: a new daemon reports it and exits before it binds anything (it
    // would find the address taken), and on SIGHUP the running one keeps its policy, whole.
    for (const auto& bad : kBadPolicies) {
        writePolicy(bad.text, bad.kind);
        Process* refused = start(manager_);
        // Each bad policy must be reported by a fresh daemon, which exits 1 before it binds
        // anything.
        ASSERT_EQ(refused->wait(5s), ExitStatus::exitedWith(1));
        EXPECT_EQ(refused->err(), policy_ + bad.error + "\n");
        // Only the stderr the running manager writes after this point is compared. The byte count
        // is taken before the SIGHUP.
        const size_t before = manager->err().size();
        manager->signal(SIGHUP);
        // After SIGHUP the running manager must print the same error line as the fresh daemon,
        // followed by its "not reloaded" line.
        const std::string said =
            refused->err() + "kelvo-servicemanager: policy not reloaded: the one in force stays\n";
        // The loop polls in 20ms waits until the manager has written that many bytes or 5s have
        // passed.
        for (auto until = Clock::now() + 5s;
             manager->err().size() < before + said.size() && Clock::now() < until;) {
            manager->wait(20ms);
        }
        EXPECT_EQ(manager->err().substr(before), said);
    }
    // a.two is still granted, which shows every failed reload left the first policy whole.
    ASSERT_TRUE(host("a.two")->waitReady());
    // A good one replaces it for registrations to come; the names registered stay.
    writePolicy("allow group:users team.*\n");
    manager->signal(SIGHUP);
    // The good policy has one rule. Afterwards a. names are refused, but a.one and a.two stay
    // listed.
    EXPECT_EQ(manager->nextLine(5s),
              "policy reloaded: 1 rule from 1 file; names already registered stay");
    expectRefused("a.three");
    EXPECT_EQ(kelvo({"list"}).out,
              "Found 3 services:\n0\ta.one: [kelvo.test.IEcho]\n1\ta.two: [kelvo.test.IEcho]\n"
              "2\tteam.one: [kelvo.test.IEcho]\n");
}

// A granted user's registrants take that user's share of the service manager's places and of
// its table, and no more: root is still answered, and its hosts still register.
TEST_F(ManagerTest, AGrantedUserTakesItsShareOfTheServiceManagerAndNoMore) {
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    // Only names under org.nobody. are granted to kNobody, so every name the registrant tries
    // falls under the policy.
    writePolicy("allow uid:65534 org.nobody.*\n");
    StartOptions places;
    // With a descriptor limit of 1040, the fixture's comment counts 1024 places and 256 per user.
    // That is why 1100 one-name connections end up with 256 registered and 1100−256 = 844 refused.
    places.limits = {{RLIMIT_NOFILE, 1040}};  // 1024 places, 256 for one user
    ASSERT_NE(startReady(manager_, places), nullptr);
    struct Case {
        const char* what;
        size_t connections;
        size_t names;
        const char* said;
    };
    // In the second case the share of the table binds instead: 1000 of the 4100 names register and
    // 4100−1000 = 3100 are refused.
    const std::vector<Case> cases = {
        {"1100 connections, a name each", 1100, 1100, "registered 256, past the share 844"},
        {"4100 names on 9 connections", 9, 4100, "registered 1000, past the share 3100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartOptions nobody = StartOptions::asUser(kNobody);
        // The registrant's own limit of 2048 lets it open all 1100 connections on its side.
        nobody.limits = {{RLIMIT_NOFILE, 2048}};
        Process* registrant = adopt(Process::forkRunning(
            [&c] {
                // One name after another on each connection, as a host registers them.
                const size_t perConnection = (c.names + c.connections - 1) / c.connections;
                // Every name registers this same object address, which is built from the child's
                // own pid and uid.
                const ObjectAddress object{hostSocketName(::getpid(), 1), 1, 1, ::getpid(),
                                           ::getuid()};
                std::vector<std::unique_ptr<RawPeer>> peers;
                size_t registered = 0;
                size_t refused = 0;
                for (size_t n = 0; n < c.names; ++n) {
                    // perConnection is names/connections rounded up: 1 in the first case, and
                    // (4100+8)/9 = 456 in the second. So eight connections carry 456 names each
                    // and the ninth carries the last 452.
                    if (n % perConnection == 0) peers.push_back(std::make_unique<RawPeer>());
                    Parcel data;
                    // Each frame is a kRegister request holding the manager's interface token, the
                    // name and the object address.
                    data.writeInterfaceToken(String16(kServiceManagerDescriptor));
                    std::string name =
                        "org.nobody." + std::to_string(c.connections) + "." + std::to_string(n);
                    data.writeString16(String16(name.c_str()));
                    data.writeObjectAddress(object);
                    FrameHeader header;
                    header.codeOrStatus = manager_code::kRegister;
                    // Return code 2 means a send failed and 3 means no reply came. In either case
                    // no summary line is printed.
                    if (!peers.back()->send(encodeFrame(header, data))) return 2;
                    std::optional<uint32_t> status = peers.back()->readReplyStatus();
                    if (!status) return 3;
                    // Only OK and USER_SHARE_FULL are counted, so any other status shows up as a
                    // gap in the printed totals.
                    if (static_cast<StatusCode>(*status) == OK) ++registered;
                    if (static_cast<StatusCode>(*status) == USER_SHARE_FULL) ++refused;
                }
                std::printf("registered %zu, past the share %zu\n", registered, refused);
                std::fflush(stdout);
                // The child never exits, so its connections and names stay in place until the test
                // kills it.
                for (;;) ::pause();
            },
            nobody));
        ASSERT_NE(registrant, nullptr);
        EXPECT_EQ(registrant->nextLine(60s), c.said) << registrant->err();
        const std::string root = "root." + std::to_string(c.connections);
        // After the user's share is used up, a root host must still register and be found.
        ASSERT_TRUE(startReady(servicesCommand({root + "=kelvo.test.IEcho"})) != nullptr);
        ToolRun check = kelvo({"check", root});
        EXPECT_EQ(check.out, "Service " + root + ": found\n") << check;
        // Killing the registrant must free all its names. The wait for name 0 to vanish keeps the
        // next case from counting against the old ones.
        registrant->signal(SIGKILL);
        registrant->wait(5s);
        // Its names go with it, before the next case counts its own.
        EXPECT_TRUE(
            waitForRegistration("org.nobody." + std::to_string(c.connections) + ".0", false, 5s));
    }
}

TEST_F(ManagerTest, UnderASupervisorTheAddressOutlivesRestartsAndNobodyElseTakesIt) {
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    // The test plays the supervisor: it binds the address once, passes it to every start of
    // the daemon as descriptor 3, and takes the readiness notices of every daemon it starts.
    UniqueFd address(listenAbstract(kServiceManagerSocket));
    // The test binds the address itself and holds it for the whole test, so it stays bound between
    // daemons.
    ASSERT_TRUE(address.valid());
    UniqueFd notices(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The leading NUL puts the name in the abstract namespace. The length is exact: the family
    // field plus 1 NUL plus the 17 characters of the name, giving sizeof(sa_family_t) + 18.
    sockaddr_un notify{AF_UNIX, "\0kelvo.test.notify"};
    ASSERT_EQ(::bind(notices.get(), reinterpret_cast<sockaddr*>(&notify), sizeof(sa_family_t) + 18),
              0);
    ::setenv("NOTIFY_SOCKET", "@kelvo.test.notify", 1);
    auto expectReadyNotice = [&] {
        char text[16] = {};
        pollfd entry{notices.get(), POLLIN, 0};
        // A notice counts only if it arrives within 5s and is exactly the 7 bytes READY=1.
        EXPECT_TRUE(::poll(&entry, 1, 5000) == 1 && ::recv(notices.get(), text, 15, 0) == 7 &&
                    std::string(text) == "READY=1");
    };
    StartOptions passed;
    // The address is passed to the daemon as descriptor 3.
    passed.passFd = address.get();
    const std::string program = managerCommand()[0];
    auto startDaemon = [&] {
        Process* daemon = adopt(Process::forkRunning(
            [&program] {
                ::setenv("LISTEN_FDS", "1", 1);
                ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
                // LISTEN_FDS and LISTEN_PID are set in the forked child itself. exec keeps the
                // same pid, so the daemon sees LISTEN_PID naming itself. execl returns only if it
                // fails.
                return ::execl(program.c_str(), program.c_str(), nullptr);
            },
            passed));
        // Every start has to become ready and also send its own readiness notice.
        EXPECT_TRUE(daemon->waitReady()) << daemon->err();
        expectReadyNotice();
        return daemon;
    };
    // Another user tries to bind the address again and again, and says so if it ever can.
    Process* squatter = adopt(Process::forkRunning(
        [] {
            while (listenAbstract(kServiceManagerSocket) < 0) ::usleep(200);
            // This child runs as kNobody and retries every 200µs. It only prints if it ever
            // manages to bind the address.
            std::printf("took it\n");
            return 0;
        },
        StartOptions::asUser(kNobody)));

    Process* daemon = startDaemon();
    ASSERT_NE(startServices({"echo=kelvo.test.IEcho"}), nullptr);
    // The host inherits NOTIFY_SOCKET too and sends a notice of its own, which has to be consumed
    // here.
    expectReadyNotice();  // the host's
    for (int restart = 0; restart < 3; ++restart) {
        daemon->signal(SIGTERM);
        ASSERT_EQ(daemon->wait(5s), ExitStatus::exitedWith(0));
        // A client that comes meanwhile waits in the address's queue for the next daemon.
        Process* early = start(toolCommand({"check", "echo"}));
        ::usleep(300'000);
        // The check started during the gap must get its answer from the daemon started here after
        // the 300ms pause. Its connection waits on the socket the test still holds.
        daemon = startDaemon();
        EXPECT_EQ(early->wait(10s), ExitStatus::exitedWith(0)) << early->err();
        // The host registers echo again with each new daemon.
        EXPECT_TRUE(waitForRegistration("echo", true, 5s));
    }
    // On failure the squatter's output is printed, which shows "took it" if it ever bound the
    // address.
    ASSERT_TRUE(squatter->running()) << squatter->out();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(5s), ExitStatus::exitedWith(0));
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace kelvo::system_test
