// What hostile and misbehaving local peers can do to the daemons, and what they cannot: stall
// them, exhaust them, pass for them or make kelvo print an answer nobody gave.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/RemoteBinder.h"
#include "platform/ipc/ServiceManagerClient.h"
#include "tests/system/RawPeer.h"
#include "tests/system/SystemTest.h"

// Under a sanitizer's runtime some limits of this page cannot be held: its allocator keeps what
// is freed for a while, its shadow memory needs terabytes of address space, and it needs
// descriptors of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVO_SANITIZED 1
#endif

namespace kelvo::system_test {
namespace {

constexpr uid_t kNobody = 65534;
// Users of their own for attacks that need several: none of them is root or the daemons'.
const std::vector<uid_t> kStrangers = {65534, 65533, 65532, 65531, 65530};

using HostileAsAUser = SystemTest;

class Hostile : public WithServiceManager {
  protected:
    // kelvo list, check and call answer rightly for user, with echo the only service.
    void expectRightAnswers(uid_t user, const std::string& listing) {
        SCOPED_TRACE("as user " + std::to_string(user));
        StartOptions as = StartOptions::asUser(user);
        ToolRun check = kelvo({"check", "e"}, 10s, as);
        EXPECT_EQ(check.out, "Service e: found\n") << check;
        ToolRun list = kelvo({"list"}, 10s, as);
        EXPECT_EQ(list.out, listing) << list;
        EXPECT_EQ(list.status, ExitStatus::exitedWith(0)) << list;
        ToolRun call = kelvo({"call", "e", "1", "i32", "7"}, 10s, as);
        EXPECT_EQ(call.status, ExitStatus::exitedWith(0)) << call;
        EXPECT_EQ(call.out.rfind("Result: Parcel(40 bytes)", 0), 0u) << call;
    }

    // For each user, count connections that each send one call of dataSize bytes to the
    // service of that name and then wait.
    void holdCalls(const std::string& name, const std::vector<uid_t>& users, size_t count,
                   size_t dataSize) {
        ObjectAddress address = addressOf(name);
        ASSERT_NE(address.socketName, "");
        std::vector<uint8_t> call = hostRequest(address.hostToken, address.objectId, 1, dataSize);
        for (uid_t user : users) {
            ASSERT_NE(holdConnections(address.socketName, user, count, call), nullptr);
        }
    }
};

const char kEchoListing[] = "Found 1 services:\n0\te: [kelvo.test.IE]\n";

// The processor time, in seconds, that a process uses in the next second; printed as a figure.
double processorInASecond(pid_t pid, const char* what) {
    double before = cpuSeconds(pid);
    std::this_thread::sleep_for(1s);
    double used = cpuSeconds(pid) - before;
    std::printf("[ figures ] %s: %.2f s of processor in 1 s\n", what, used);
    return used;
}

// --- Room: idle connections, half frames, memory --------------------------------------------

TEST_F(Hostile, IdleConnectionsOfManyUsersLockNobodyOut) {
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    ASSERT_NE(startServices({"e=kelvo.test.IE"}), nullptr);
    std::string host = socketOf("e");
    ASSERT_NE(host, "");
    // More than either daemon has room for, from root and four other users alike.
    for (uid_t user : {uid_t{0}, kStrangers[0], kStrangers[1], kStrangers[2], kStrangers[3]}) {
        ASSERT_NE(holdConnections(kServiceManagerSocket, user, 220, Hold::Idle), nullptr);
        ASSERT_NE(holdConnections(host, user, 60, Hold::Idle), nullptr);
    }
    for (uid_t user : {uid_t{0}, kStrangers[4]}) expectRightAnswers(user, kEchoListing);
    // A new host still registers, and its name is listed.
    ASSERT_NE(startServices({"f=kelvo.test.IF"}), nullptr);
    ToolRun list = kelvo({"list"});
    EXPECT_EQ(list.out, "Found 2 services:\n0\te: [kelvo.test.IE]\n1\tf: [kelvo.test.IF]\n")
        << list;
}

TEST_F(Hostile, HalfFramesAreDroppedWithinFiveSeconds) {
    ASSERT_NE(startServices({"e=kelvo.test.IE"}), nullptr);
    std::string host = socketOf("e");
    ASSERT_NE(host, "");
    struct Case {
        const char* what;
        std::string socket;
        std::vector<uint8_t> bytes;
    };
    auto halfBody = [](uint32_t size) {
        return withBody(rawHeader([&](RawHeader& h) { h.dataSize = size; }),
                        std::vector<uint8_t>(size / 2));
    };
    std::vector<uint8_t> halfHeader = rawFrame([](RawHeader&) {});
    halfHeader.resize(20);
    // Half a frame sent with a whole request, so read with it: it is on the same clock.
    std::vector<uint8_t> afterARequest = managerRequest(DESCRIPTOR_QUERY_CODE);
    afterARequest.insert(afterARequest.end(), halfHeader.begin(), halfHeader.end());
    const std::vector<Case> cases = {
        {"manager, half a header", kServiceManagerSocket, halfHeader},
        {"manager, half a body", kServiceManagerSocket, halfBody(kMaxManagerRequest)},
        {"manager, half a header after a request", kServiceManagerSocket, afterARequest},
        {"host, half a header", host, halfHeader},
        {"host, half a body", host, halfBody(64 * 1024)},
    };
    std::vector<std::unique_ptr<RawPeer>> peers;
    RawPeer silentToManager;
    RawPeer silentToHost(host);
    auto sent = Clock::now();
    for (const Case& c : cases) {
        peers.push_back(std::make_unique<RawPeer>(c.socket));
        ASSERT_TRUE(peers.back()->send(c.bytes)) << c.what;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(peers[i]->closedByPeer(7s));
        auto elapsed = Clock::now() - sent;
        EXPECT_GE(elapsed, 4500ms);
        EXPECT_LE(elapsed, 6s);
    }
    // A connection that began no frame is not on that clock.
    EXPECT_FALSE(silentToManager.closedByPeer(0ms));
    EXPECT_FALSE(silentToHost.closedByPeer(0ms));
}

TEST_F(Hostile, MemoryFollowsBytesThatArrivedAndStaysWithinBudget) {
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    Process* services = startServices({"e=kelvo.test.IE"});
    ASSERT_NE(services, nullptr);
    std::string host = socketOf("e");
    ASSERT_NE(host, "");
    const long managerBefore = residentKiB(manager_->pid());
    const long hostBefore = residentKiB(services->pid());
    // 128 headers that announce a full frame and send nothing of it, and 128 halves of a full
    // frame, spread over four users so that the per-user limits let them all in.
    for (size_t i = 0; i < 4; ++i) {
        uid_t user = kStrangers[i];
        ASSERT_NE(holdConnections(host, user, 32, Hold::HeaderOnly, kMaxParcelBytes), nullptr);
        ASSERT_NE(holdConnections(host, user, 32, Hold::HalfBody, kMaxParcelBytes), nullptr);
        ASSERT_NE(
            holdConnections(kServiceManagerSocket, user, 32, Hold::HeaderOnly, kMaxManagerRequest),
            nullptr);
        ASSERT_NE(
            holdConnections(kServiceManagerSocket, user, 32, Hold::HalfBody, kMaxManagerRequest),
            nullptr);
    }
    const long managerGrowth = residentKiB(manager_->pid()) - managerBefore;
    const long hostGrowth = residentKiB(services->pid()) - hostBefore;
    std::printf(
        "[ figures ] growth under 128 header-only and 128 half-body connections: "
        "service manager %ld KiB, host %ld KiB\n",
        managerGrowth, hostGrowth);
#ifndef KELVO_SANITIZED  // whose allocator keeps what is freed for a while, by design
    EXPECT_LT(managerGrowth, 64 * 1024);
    EXPECT_LT(hostGrowth, 64 * 1024);
#endif
    // Every place is taken by a connection in the middle of a frame; a newcomer still gets in.
    expectRightAnswers(0, kEchoListing);
}

// Connections that wait for room are not looked at again until their next read fits: with
// the host's shared budget taken by half frames and more waiting, the host sleeps.
TEST_F(Hostile, ConnectionsWaitingForRoomLetTheLoopSleep) {
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    Process* services = startServices({"e=kelvo.test.IE"});
    ASSERT_NE(services, nullptr);
    std::string host = socketOf("e");
    ASSERT_NE(host, "");
    // 96 halves of a full frame, more than the budget holds beyond the allowances.
    for (uid_t user : {kStrangers[0], kStrangers[1]}) {
        ASSERT_NE(holdConnections(host, user, 48, Hold::HalfBody, kMaxParcelBytes), nullptr);
    }
    EXPECT_LT(processorInASecond(services->pid(), "host with connections waiting for room"), 0.3);
    expectRightAnswers(0, kEchoListing);
}

// A peer that hangs up while an answer is queued for it is let go: the hang-up does not keep
// the loop awake until the answer's deadline.
TEST_F(Hostile, AHangUpWithAnAnswerQueuedLetsTheLoopSleep) {
    ASSERT_NE(startServices({"e=kelvo.test.IE"}), nullptr);
    UniqueFd peer(connectAbstract(kServiceManagerSocket));
    ASSERT_TRUE(peer.valid());
    // Look-ups sent together and never read, until the manager's answers no longer fit.
    std::vector<uint8_t> request = managerRequest(manager_code::kFind, "e");
    std::vector<uint8_t> many;
    for (int i = 0; i < 20000; ++i) many.insert(many.end(), request.begin(), request.end());
    size_t sent = 0;
    for (auto until = Clock::now() + 2s; sent < many.size() && Clock::now() < until;) {
        ssize_t n =
            ::send(peer.get(), many.data() + sent, many.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_LT(sent, many.size());  // the manager stopped taking them
    ASSERT_EQ(::shutdown(peer.get(), SHUT_RDWR), 0);
    EXPECT_LT(processorInASecond(manager_->pid(), "service manager after a hang-up"), 0.3);
    ToolRun check = kelvo({"check", "e"});
    EXPECT_EQ(check.out, "Service e: found\n") << check;
}

// --- Work: requests in service, and a host's own limits --------------------------------------

const char kEchoAndHungListing[] = "Found 2 services:\n0\te: [kelvo.test.IE]\n1\th: []\n";

TEST_F(Hostile, HungCallsOfManyUsersLeaveTheHostToEveryoneElse) {
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    ASSERT_NE(startServices({"e=kelvo.test.IE", "--hang", "h"}), nullptr);
    // Five users, each with 64 calls to a service that never answers: more than the host has
    // places, were every call given a worker and every connection kept.
    holdCalls("h", kStrangers, 64, 0);
    ToolRun call = kelvo({"call", "e", "1", "i32", "7"});
    std::printf("[ figures ] a call to another service beside 5 x 64 hung calls: %lld ms\n",
                static_cast<long long>(call.elapsed.count()));
    EXPECT_LT(call.elapsed, 5s);
    expectRightAnswers(0, kEchoAndHungListing);
}

TEST_F(Hostile, WhatPeersMakeAHostHoldStaysWithinItsBudget) {
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    struct Case {
        const char* what;
        std::vector<std::string> services;
        const char* target;
        size_t perUser;
    };
    // With 8 connections a user, the calls come whole and are served, and their replies kept.
    const std::vector<Case> cases = {
        {"4 users x 64 calls of 1 MiB held in service",
         {"e=kelvo.test.IE", "--hang", "h"},
         "h",
         64},
        {"4 users x 64 echoes of 1 MiB never read", {"e=kelvo.test.IE", "--hang", "h"}, "e", 64},
        {"4 users x 8 echoes of 1 MiB never read", {"e=kelvo.test.IE", "--hang", "h"}, "e", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Process* host = startServices(c.services);
        ASSERT_NE(host, nullptr);
        const long before = residentKiB(host->pid());
        holdCalls(c.target, {kStrangers.begin(), kStrangers.begin() + 4}, c.perUser,
                  kMaxParcelBytes);
        const long growth = residentKiB(host->pid()) - before;
        std::printf("[ figures ] host growth under %s: %ld KiB\n", c.what, growth);
#ifndef KELVO_SANITIZED  // whose allocator keeps what is freed for a while, by design
        // The budget's 48 MiB, and room for the host's own threads and allocator.
        EXPECT_LT(growth, 56 * 1024);
#endif
        expectRightAnswers(0, kEchoAndHungListing);
        host->signal(SIGKILL);
        host->wait(5s);
    }
}

TEST_F(Hostile, AHostUnderLowLimitsOfItsOwnStaysUpAndServesOthers) {
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    struct Case {
        const char* what;
        StartOptions options;
        const char* target;
        size_t dataSize;
    };
    StartOptions fewDescriptors;
    fewDescriptors.limits = {{RLIMIT_NOFILE, 64}};
    StartOptions littleMemory;
    littleMemory.limits = {{RLIMIT_AS, 300'000'000}};
    std::vector<Case> cases = {{"64 descriptors, hung calls", fewDescriptors, "h", 0}};
#ifndef KELVO_SANITIZED  // whose shadow memory needs terabytes of address space
    cases.push_back(
        {"300 MB of address space, unread 1 MiB echoes", littleMemory, "e", kMaxParcelBytes});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Process* host = startServices({"e=kelvo.test.IE", "--hang", "h"}, c.options);
        ASSERT_NE(host, nullptr);
        holdCalls(c.target, {kNobody}, 64, c.dataSize);
        expectRightAnswers(0, kEchoAndHungListing);
        EXPECT_TRUE(host->running()) << host->err();
        host->signal(SIGKILL);
        host->wait(5s);
    }
}

// A user's hosts hold names on connections of that user: they never take the places of the
// user's own clients.
TEST_F(HostileAsAUser, ARootsHostsNeverLockRootOutOfTheServiceManager) {
    StartOptions fewDescriptors;
    fewDescriptors.limits = {{RLIMIT_NOFILE, 40}};  // 24 places, 6 for one user
    ASSERT_NE(startReady(managerCommand(), fewDescriptors), nullptr);
    std::string expected = "Found 8 services:\n";
    for (int i = 0; i < 8; ++i) {
        std::string name = "s" + std::to_string(i);
        ASSERT_NE(startServices({name + "=kelvo.test.IS"}), nullptr);
        expected += std::to_string(i) + "\t" + name + ": [kelvo.test.IS]\n";
    }
    ToolRun list = kelvo({"list"});
    EXPECT_EQ(list.status, ExitStatus::exitedWith(0)) << list;
    EXPECT_EQ(list.out, expected) << list;
}

TEST_F(Hostile, AFrozenHostCostsAListingOneDeadline) {
    std::vector<std::string> args;
    std::string expected = "Found 500 services:\n";
    for (int i = 0; i < 500; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "s%03d", i);
        args.push_back(std::string(name) + "=kelvo.test.IS");
        expected += std::to_string(i) + "\t" + name + ": []\n";
    }
    Process* host = startServices(args);
    ASSERT_NE(host, nullptr);
    host->signal(SIGSTOP);
    ToolRun list = kelvo({"list"}, 60s);
    std::printf("[ figures ] listing 500 names of a frozen host: %lld ms\n",
                static_cast<long long>(list.elapsed.count()));
    EXPECT_EQ(list.status, ExitStatus::exitedWith(0)) << list;
    EXPECT_EQ(list.out, expected) << list;
    EXPECT_LT(list.elapsed, 10s);
    host->signal(SIGCONT);
}

// --- Connecting -----------------------------------------------------------------------------

TEST_F(Hostile, ConnectChurnOfAnotherUserIsNotAMissingServiceManager) {
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    ASSERT_NE(startServices({"e=kelvo.test.IE"}), nullptr);
    std::vector<Process*> churners;
    for (int i = 0; i < 2; ++i) {
        churners.push_back(adopt(Process::forkRunning(
            [] {
                for (auto end = Clock::now() + 60s; Clock::now() < end;) {
                    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::memcpy(address.sun_path + 1, kServiceManagerSocket,
                                std::strlen(kServiceManagerSocket));
                    ::connect(fd, reinterpret_cast<sockaddr*>(&address),
                              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                                     std::strlen(kServiceManagerSocket)));
                    ::close(fd);
                }
                return 0;
            },
            StartOptions::asUser(kNobody))));
        ASSERT_NE(churners.back(), nullptr);
    }
#ifdef KELVO_SANITIZED
    const int checks = 20;  // each a much slower process under a sanitizer's runtime
#else
    const int checks = 60;
#endif
    int right = 0;
    for (int i = 0; i < checks; ++i) {
        ToolRun check = kelvo({"check", "e"});
        if (check.status == ExitStatus::exitedWith(0) && check.out == "Service e: found\n") {
            ++right;
        } else {
            ADD_FAILURE() << check;
        }
    }
    EXPECT_EQ(right, checks);
    for (Process* churner : churners) EXPECT_TRUE(churner->running());
}

// --- Who is who -----------------------------------------------------------------------------

TEST_F(Hostile, ASquatterOnADeadHostsNameIsNeverTalkedTo) {
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    Process* services = startServices({"e=kelvo.test.IE"});
    ASSERT_NE(services, nullptr);
    sp<ServiceManager> client = defaultServiceManager();
    ASSERT_NE(client, nullptr);
    sp<IBinder> echo = client->findService(String16("e"));
    ASSERT_NE(echo, nullptr);
    ObjectAddress address;
    ASSERT_EQ(echo->peerAddress(&address), OK);
    const std::string name = address.socketName;
    services->signal(SIGKILL);
    ASSERT_EQ(services->wait(5s), ExitStatus::killedBy(SIGKILL));

    // Another user binds the freed name and answers whoever comes with a well-formed reply.
    Process* squatter = adopt(Process::forkRunning(
        [&name] {
            UniqueFd listener(listenAbstract(name));
            if (!listener.valid()) return 1;
            std::printf("ready\n");
            std::fflush(stdout);
            for (;;) {
                pollfd entry{listener.get(), POLLIN, 0};
                ::poll(&entry, 1, -1);
                UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
                char byte;
                if (::recv(peer.get(), &byte, 1, 0) == 1) {
                    std::printf("spoken to\n");
                    std::fflush(stdout);
                }
            }
        },
        StartOptions::asUser(kNobody)));
    ASSERT_NE(squatter, nullptr);
    ASSERT_TRUE(squatter->waitReady());

    Parcel data;
    data.writeInt32(7);
    Parcel reply;
    EXPECT_EQ(echo->sendTransaction(1, data, reply, 0), DEAD_OBJECT);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(squatter->nextLine(300ms), std::nullopt) << squatter->out();
}

TEST_F(Hostile, ARegistrationOfAnotherProcesssObjectIsRefused) {
    ASSERT_NE(startServices({"e=kelvo.test.IE"}), nullptr);
    sp<ServiceManagerClient> client = new ServiceManagerClient();
    ASSERT_EQ(client->connect(), OK);
    sp<IBinder> echo = client->findService(String16("e"));
    ASSERT_NE(echo, nullptr);
    ObjectAddress theirs;
    ASSERT_EQ(echo->peerAddress(&theirs), OK);

    // As it is, and claimed as ours: either way the socket is not this process's.
    ObjectAddress claimed = theirs;
    claimed.pid = ::getpid();
    claimed.uid = ::geteuid();
    for (const ObjectAddress& address : {theirs, claimed}) {
        sp<IBinder> reference = new RemoteBinder(address);
        EXPECT_EQ(client->registerService(String16("stolen"), reference), PERMISSION_DENIED);
    }
    EXPECT_EQ(client->findService(String16("stolen")), nullptr);
    ToolRun list = kelvo({"list"});
    EXPECT_EQ(list.out, kEchoListing) << list;
}

// --- A service manager that stops answering -------------------------------------------------

TEST_F(Hostile, AFrozenServiceManagerGivesNoAnswerWithinFiveSeconds) {
    ASSERT_NE(startServices({"e=kelvo.test.IE"}), nullptr);
    manager_->signal(SIGSTOP);
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"check", "e"}, {"list"}, {"call", "e", "1"}}) {
        ToolRun run = kelvo(words);
        std::printf("[ figures ] kelvo %s with a frozen service manager: %lld ms\n",
                    words[0].c_str(), static_cast<long long>(run.elapsed.count()));
        EXPECT_EQ(run.status, ExitStatus::exitedWith(20)) << run;
        EXPECT_EQ(run.out, "") << run;
        EXPECT_EQ(run.err, "kelvo: Unable to get default service manager!\n") << run;
        EXPECT_LT(run.elapsed, 5s) << run;
    }
    manager_->signal(SIGCONT);
    expectRightAnswers(0, kEchoListing);
}

TEST_F(Hostile, AListingStopsWhereTheServiceManagerWasLost) {
    // 400 names in sorted order, one of them a service that does not answer, so the listing
    // waits there long enough to lose the service manager behind its back.
    std::vector<std::string> args{"--log"};
    std::string expected = "Found 400 services:\n";
    for (int i = 0; i < 399; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "s%03d", i);
        args.push_back(std::string(name) + "=kelvo.test.IS");
        if (i == 200) args.insert(args.end(), {"--hang", "s200h"});
        if (i <= 200) expected += std::to_string(i) + "\t" + name + ": [kelvo.test.IS]\n";
    }
    expected += "201\ts200h: []\n";
    Process* host = startServices(args);
    ASSERT_NE(host, nullptr);

    Process* list = start(toolCommand({"list"}));
    ASSERT_NE(list, nullptr);
    logUntil(*host, "s200h ");  // its descriptor query has begun: the look-up is done
    manager_->signal(SIGKILL);
    std::optional<ExitStatus> status = list->wait(10s, {host});
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, ExitStatus::exitedWith(20));
    EXPECT_EQ(list->out(), expected);
    EXPECT_EQ(list->err(), "kelvo: Lost the service manager: service has gone (status -32)\n");
    manager_->wait(5s);
}

// --- Limits and untrusted text --------------------------------------------------------------

TEST_F(Hostile, NamesAreLimitedPerConnectionAndMustBePrintable) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string error;
    };
    std::vector<std::string> many;
    for (int i = 0; i <= 512; ++i) many.push_back("n" + std::to_string(i) + "=kelvo.test.IN");
    const std::vector<Case> cases = {
        {"513 names on one connection", many,
         "kelvo-services: cannot register n512: too many names on one connection\n"},
        {"a newline and an escape sequence in a name",
         {"a\nb\x1b[2J=kelvo.test.IX"},
         "kelvo-services: cannot register a\nb\x1b[2J: bad value\n"},
        {"a C1 control in a name",
         {"c\xc2\x85=kelvo.test.IX"},
         "kelvo-services: cannot register c\xc2\x85: bad value\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Process* host = start(servicesCommand(c.args));
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(host->wait(10s), ExitStatus::exitedWith(1));
        EXPECT_EQ(host->err(), c.error);
    }
    // What a refused host registered went with it; a descriptor is the service's own text and
    // may hold anything, but it reaches the terminal only as printable bytes.
    ASSERT_NE(startServices({"ctl=kelvo\x1b[2J\ttest\xe2\x80\xae"}), nullptr);
    ToolRun list = kelvo({"list"});
    EXPECT_EQ(list.out, "Found 1 services:\n0\tctl: [kelvo?[2J?test?]\n") << list;
}

TEST_F(Hostile, ALogReaderThatLeavesDoesNotEndTheHost) {
    Process* host = startServices({"--log", "e=kelvo.test.IE"});
    ASSERT_NE(host, nullptr);
    host->closeOutput();
    for (int i = 0; i < 2; ++i) {
        ToolRun call = kelvo({"call", "e", "1"});
        EXPECT_EQ(call.status, ExitStatus::exitedWith(0)) << call;
    }
    EXPECT_TRUE(host->running());
}

// --- Threads and descriptors ----------------------------------------------------------------

TEST_F(Hostile, ManyConcurrentClientsAreAllServed) {
    Process* host = startServices({"e=kelvo.test.IE"});
    ASSERT_NE(host, nullptr);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i) {
        clients.emplace_back([&answered, i] {
            sp<ServiceManager> manager = defaultServiceManager();
            for (int round = 0; manager != nullptr && round < 50; ++round) {
                sp<IBinder> echo = manager->findService(String16("e"));
                Parcel data;
                data.writeInt32(i * 1000 + round);
                Parcel reply;
                int32_t value = -1;
                if (echo != nullptr && echo->sendTransaction(1, data, reply, 0) == OK &&
                    reply.readInt32(&value) == OK && value == i * 1000 + round) {
                    ++answered;
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(answered.load(), 32 * 50);
    EXPECT_TRUE(host->running());
}

TEST_F(HostileAsAUser, AHostThatCannotMakeThreadsRefusesTransactionsAndLives) {
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    // Another user's daemons, since a limit on processes does not hold root back.
    const StartOptions as = StartOptions::asUser(kStrangers[1]);
    ASSERT_NE(startReady(managerCommand(), as), nullptr);
    Process* host = startReady(servicesCommand({"e=kelvo.test.IE", "--hang", "h"}), as);
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(kelvo({"call", "e", "1"}, 10s, as).status, ExitStatus::exitedWith(0));

    // No thread more for the host; callers that hold its workers, then one more.
    // Set by a process of the host's own user, which needs no privilege; the hard limit stays,
    // so that the soft one can be given back for the host's orderly exit.
    auto limitThreads = [this, &as, pid = host->pid()](rlim_t threads) {
        Process* limiter = adopt(Process::forkRunning(
            [pid, threads] {
                rlimit limit{};
                if (::prlimit(pid, RLIMIT_NPROC, nullptr, &limit) != 0) return 1;
                limit.rlim_cur = std::min(threads, limit.rlim_max);
                return ::prlimit(pid, RLIMIT_NPROC, &limit, nullptr) == 0 ? 0 : 1;
            },
            as));
        return limiter != nullptr && limiter->wait(5s) == ExitStatus::exitedWith(0);
    };
    ASSERT_TRUE(limitThreads(1));
    std::vector<Process*> hung;
    for (int i = 0; i < 3; ++i) hung.push_back(start(toolCommand({"call", "h", "1"}), as));
    ToolRun refused = kelvo({"call", "e", "1"}, 10s, as);
    // Refused (the service then counts as missing) or served by a worker still free: either
    // way an answer, and the host lives on.
    EXPECT_TRUE(refused.status == ExitStatus::exitedWith(0) ||
                refused.err == "kelvo: Service e does not exist\n")
        << refused;
    std::printf("[ figures ] a call while the host can make no thread: %s", refused.err.c_str());
    for (Process* caller : hung) caller->wait(10s);
    EXPECT_TRUE(host->running());
    // Once its worker has seen the hung callers leave, it serves as before.
    ToolRun call;
    for (auto until = Clock::now() + 2s; Clock::now() < until;) {
        call = kelvo({"call", "e", "1"}, 10s, as);
        if (call.status == ExitStatus::exitedWith(0)) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(call.status, ExitStatus::exitedWith(0)) << call;
    EXPECT_TRUE(limitThreads(RLIM_INFINITY));
}

TEST_F(Hostile, RunningOutOfDescriptorsNeverSpins) {
    if (!otherUsersAvailable()) GTEST_SKIP() << kNeedsOtherUsers;
    ASSERT_NE(startServices({"e=kelvo.test.IE"}), nullptr);
    rlimit few{32, 32};
    ASSERT_EQ(::prlimit(manager_->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
    ASSERT_NE(holdConnections(kServiceManagerSocket, kNobody, 200, Hold::Idle), nullptr);
    EXPECT_LT(processorInASecond(manager_->pid(), "service manager out of descriptors"), 0.3);
    ToolRun check = kelvo({"check", "e"});
    EXPECT_EQ(check.out, "Service e: found\n") << check;
}

// The descriptor numbers a process has open.
std::vector<int> openDescriptors(pid_t pid) {
    std::vector<int> numbers;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        numbers.push_back(std::stoi(entry.path().filename().string()));
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The number the process's next descriptor would get.
int lowestFreeDescriptor(pid_t pid) {
    int next = 0;
    for (int number : openDescriptors(pid)) {
        if (number != next) break;
        ++next;
    }
    return next;
}

// A host whose every descriptor is held by a connection in service has none to free: it
// leaves a new caller queued, rests instead of spinning on it, and serves it once a
// descriptor comes back.
TEST_F(Hostile, AHostWithNoDescriptorToFreeRestsAndServesTheQueueLater) {
#ifdef KELVO_SANITIZED
    // The sanitizers' runtime needs descriptors of its own: before it trusts a vtable, UBSan
    // probes the memory through a pipe, and with no descriptor left it reports a bad object
    // that is not there. The build without them runs this test.
    GTEST_SKIP() << "a sanitized host cannot run out of descriptors";
#endif
    Process* host = startServices({"e=kelvo.test.IE", "--hang", "h"});
    ASSERT_NE(host, nullptr);
    const size_t idle = openDescriptors(host->pid()).size();
    std::vector<Process*> hung;
    for (int i = 0; i < 3; ++i) hung.push_back(start(toolCommand({"call", "h", "1"})));
    auto until = Clock::now() + 5s;
    while (openDescriptors(host->pid()).size() < idle + 3 && Clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(openDescriptors(host->pid()).size(), idle + 3);
    rlimit limit{};
    ASSERT_EQ(::prlimit(host->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    rlimit none{static_cast<rlim_t>(lowestFreeDescriptor(host->pid())), limit.rlim_max};
    ASSERT_EQ(::prlimit(host->pid(), RLIMIT_NOFILE, &none, nullptr), 0);

    // Found at the service manager, queued at the host; the platform's own deadline of 30 s.
    sp<IBinder> echo = defaultServiceManager()->findService(String16("e"));
    ASSERT_NE(echo, nullptr);
    std::atomic<bool> answered{false};
    std::thread caller([&] {
        Parcel data;
        data.writeInt32(7);
        Parcel reply;
        int32_t value = 0;
        answered = echo->sendTransaction(1, data, reply, 0) == OK &&
                   reply.readInt32(&value) == OK && value == 7;
    });
    EXPECT_LT(processorInASecond(host->pid(), "host out of descriptors, none to free"), 0.3);
    EXPECT_FALSE(answered.load());

    for (Process* one : hung) one->signal(SIGKILL);
    caller.join();
    EXPECT_TRUE(answered.load());
    EXPECT_TRUE(host->running());
    ASSERT_EQ(::prlimit(host->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
}

// --- Names that would deceive a terminal ----------------------------------------------------

TEST_F(Hostile, NamesThatActOnTheDisplayAreShownEscaped) {
    // U+202E makes "evil\u202Egnp.exe" look like "evilexe.png"; U+2028 breaks the line.
    ASSERT_NE(startServices(
                  {"evil\xe2\x80\xaegnp.exe=kelvo.test.IE", "two\xe2\x80\xa8lines=kelvo.test.IE"}),
              nullptr);
    const std::string bin = std::filesystem::path(toolCommand({})[0]).parent_path();
    Process* names = start({bin + "/kelvo-names"});
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->wait(5s), ExitStatus::exitedWith(0));
    EXPECT_EQ(names->out(), "evil\\u202Egnp.exe\ntwo\\u2028lines\n");
    EXPECT_EQ(
        kelvo({"list"}).out,
        "Found 2 services:\n0\tevil?gnp.exe: [kelvo.test.IE]\n1\ttwo?lines: [kelvo.test.IE]\n");
}

// --- The daemons' own arguments -------------------------------------------------------------

TEST_F(Hostile, ProgramsTakeHelpAndVersionAndNameAWrongArgument) {
    // Every program of the package but kelvo, whose command line is fixed; the runner keeps
    // status 1 for its command and fails with 125 itself.
    const std::string bin = std::filesystem::path(toolCommand({})[0]).parent_path();
    const struct {
        std::string name;
        int failure;
    } programs[] = {{"kelvo-servicemanager", 1},
                    {"kelvo-services", 1},
                    {"kelvo-names", 1},
                    {"kelvo-session", 125}};
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        const std::string path = bin + "/" + program.name;
        Process* asked = start({path, "--help"});
        ASSERT_NE(asked, nullptr);
        EXPECT_EQ(asked->wait(5s), ExitStatus::exitedWith(0));
        EXPECT_EQ(asked->out().rfind("usage: " + program.name + " ", 0), 0u) << asked->out();
        EXPECT_EQ(asked->err(), "");

        Process* version = start({path, "--version"});
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(version->wait(5s), ExitStatus::exitedWith(0));
        EXPECT_EQ(version->out(), program.name + " " KELVO_PACKAGE_VERSION "\n");

        Process* refused = start({path, "--bogus", "--help"});
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->wait(5s), ExitStatus::exitedWith(program.failure));
        EXPECT_EQ(refused->out(), "");
        EXPECT_EQ(refused->err().rfind(program.name + ": unknown option '--bogus'\nusage: ", 0), 0u)
            << refused->err();
    }
}

}  // namespace
}  // namespace kelvo::system_test
