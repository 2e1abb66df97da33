// Tests of check, list, the descriptor query and the narrowing of names for display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queries/Descriptor.h"
#include "queries/Narrow.h"
#include "tests/tool/Fakes.h"

namespace kelvo::testing {
namespace {

TEST(Narrow, KeepsAsciiDropsZeroAndMarksTheRest) {
    struct Case {
        std::u16string units;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {u"", ""},
        {u"svc.media/1", "svc.media/1"},
        {u" !~", " !~"},
        // Nothing a service chose can break the line or reach the terminal as a control.
        {u"a\nb\x1b[2J\r\x01\x1f\x7f", "a?b?[2J????"},
        {std::u16string(u"a\0b\0", 4), "ab"},
        {std::u16string(1, u'\0'), ""},
        {u"\x80x\xffy\x0100", "?x?y?"},
        {u"\xd800\xdc00z\xfffd", "??z?"},
        {u"\xe9t\xe9", "?t?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The String16 is built with an explicit length so embedded NUL units survive into the
        // input.
        String8 narrowed = narrowString16(String16(c.units.data(), c.units.size()));
        // The result is copied with its size so a dropped NUL can be told from a truncated string.
        EXPECT_EQ(std::string(narrowed.c_str(), narrowed.size()), c.expected);
    }
}

TEST(DescriptorQuery, AsksWithAnEmptyParcel) {
    sp<FakeService> service = makeStrong<FakeService>("kelvo.IThing");
    // The query returns the fake's descriptor, which the fake writes only for
    // DESCRIPTOR_QUERY_CODE, so the fixed code checked below is that code.
    EXPECT_EQ(queryInterfaceDescriptor(service), String16("kelvo.IThing"));
    ASSERT_EQ(service->transactions.size(), 1u);
    EXPECT_EQ(service->transactions[0].code, 0x5F4E5446u);
    EXPECT_EQ(service->transactions[0].flags, 0u);
    // The query carries an empty parcel: no token and no objects.
    EXPECT_TRUE(service->transactions[0].bytes.empty());
    EXPECT_TRUE(service->transactions[0].objects.empty());
}

TEST(DescriptorQuery, GivesEmptyWhenItCannotBeLearned) {
    // A null binder yields an empty descriptor without any transaction.
    EXPECT_EQ(queryInterfaceDescriptor(nullptr).size(), 0u);

    // The fake still writes its descriptor into the reply of a failed query.
    sp<FakeService> failing = makeStrong<FakeService>("kelvo.IThing");
    failing->descriptorStatus = TIMED_OUT;
    // A failed status yields empty even though the reply holds the descriptor, so the reply is
    // used only when the query succeeds.
    EXPECT_EQ(queryInterfaceDescriptor(failing).size(), 0u);

    sp<FakeService> blank = makeStrong<FakeService>("");
    // An empty descriptor is passed through as empty.
    EXPECT_EQ(queryInterfaceDescriptor(blank).size(), 0u);
}

TEST(Check, ReportsFoundAndNotFoundWithSuccess) {
    sp<FakeServiceManager> manager = makeStrong<FakeServiceManager>();
    sp<FakeService> service = makeStrong<FakeService>("kelvo.IThing");
    manager->add("thing", service);

    RunResult found = run(manager, {"check", "thing"});
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.out, "Service thing: found\n");
    EXPECT_EQ(found.err, "");

    // Look-ups are case-sensitive: "Thing" is not "thing". Both outcomes exit with 0.
    RunResult missing = run(manager, {"check", "Thing"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "Service Thing: not found\n");
    EXPECT_EQ(missing.err, "");

    EXPECT_EQ(manager->lookups, (std::vector<String16>{String16("thing"), String16("Thing")}));
    // Checking does not talk to the service itself.
    EXPECT_TRUE(service->transactions.empty());
}

TEST(Check, LooksUpOnlyTheFirstName) {
    sp<FakeServiceManager> manager = makeStrong<FakeServiceManager>();
    manager->add("b", makeStrong<FakeService>("kelvo.IB"));
    // Words after the first name are ignored, and only "a" is looked up.
    RunResult result = run(manager, {"check", "a", "b"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Service a: not found\n");
    EXPECT_EQ(manager->lookups, std::vector<String16>{String16("a")});
}

TEST(Check, WithoutNameIsAUsageError) {
    sp<FakeServiceManager> manager = makeStrong<FakeServiceManager>();
    // A missing name gives status 10, with the diagnostic ahead of the usage text and no look-up.
    RunResult result = runShared(manager, {"check"});
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.out, "kelvo: No service specified for check\n" + kUsage);
    EXPECT_TRUE(manager->lookups.empty());
}

TEST(List, EmptyRegistryPrintsOnlyTheCount) {
    sp<FakeServiceManager> manager = makeStrong<FakeServiceManager>();
    // Extra words after list are ignored, and the manager is asked for names exactly once.
    RunResult result = run(manager, {"list", "extra", "words"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Found 0 services:\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(manager->listings, 1);
}

TEST(List, PrintsEveryServiceInTheManagersOrder) {
    sp<FakeServiceManager> manager = makeStrong<FakeServiceManager>();
    sp<FakeService> media = makeStrong<FakeService>("kelvo.IMedia");
    sp<FakeService> silent = makeStrong<FakeService>("kelvo.ISilent");
    silent->descriptorStatus = DEAD_OBJECT;
    sp<FakeService> blank = makeStrong<FakeService>("");
    sp<FakeService> wide = makeStrong<FakeService>("kelvo.I\xc3\xa9t\xc3\xa9");
    manager->add("media", media);
    manager->add("silent", silent);
    manager->add("blank", blank);
    manager->listed.add(String16("gone"));  // listed, but no longer resolves
    manager->add("caf\xc3\xa9", wide);
    manager->add("alpha", makeStrong<FakeService>("kelvo.IAlpha"));

    RunResult result = run(manager, {"list"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Each line is the index, a tab, the name, then the descriptor in brackets. It is empty for a
    // failed query, an empty descriptor, or a name that no longer resolves. Narrowing turns the
    // UTF-8 "café" into "caf?" with one '?', one per UTF-16 unit.
    EXPECT_EQ(result.out,
              "Found 6 services:\n"
              "0\tmedia: [kelvo.IMedia]\n"
              "1\tsilent: []\n"
              "2\tblank: []\n"
              "3\tgone: []\n"
              "4\tcaf?: [kelvo.I?t?]\n"
              "5\talpha: [kelvo.IAlpha]\n");
    std::vector<String16> expectedLookups;
    // Exactly one look-up per listed name, in listing order, including "gone".
    for (const String16& name : manager->listed) expectedLookups.push_back(name);
    EXPECT_EQ(manager->lookups, expectedLookups);
    // Each resolved service got exactly one transaction, its descriptor query.
    for (const sp<FakeService>& service : {media, silent, blank, wide}) {
        ASSERT_EQ(service->transactions.size(), 1u);
        EXPECT_EQ(service->transactions[0].code, DESCRIPTOR_QUERY_CODE);
    }
}

// Hosts cost nothing to make: those of one user that do not answer cost a listing one full wait
// in all, whatever their number, while another user's hosts are always waited for whole.
TEST(List, HostsOfAUserThatDoNotAnswerCostTheListingOneWait) {
    sp<FakeServiceManager> manager = makeStrong<FakeServiceManager>();
    auto add = [&](const std::string& name, uid_t owner, StatusCode status) {
        sp<FakeService> service = makeStrong<FakeService>(("kelvo.I" + name).c_str());
        service->remote = true;
        service->ownerUid = owner;
        service->descriptorStatus = status;
        manager->add(name.c_str(), service);
        return service;
    };
    std::vector<sp<FakeService>> fake;
    // Forty remote hosts of user 4242 whose descriptor queries all time out.
    for (int i = 0; i < 40; ++i) fake.push_back(add("f" + std::to_string(i), 4242, TIMED_OUT));
    sp<FakeService> sameUser = add("quick", 4242, OK);  // answers at once: shown
    sp<FakeService> rootsFrozen = add("rootFrozen", 0, TIMED_OUT);
    sp<FakeService> rootsHealthy = add("root", 0, OK);
    sp<FakeService> otherUser = add("other", 4343, OK);

    RunResult result = run(manager, {"list"});
    EXPECT_EQ(result.status, 0);
    // The later hosts keep their listing positions after the forty; rootFrozen shows an empty
    // descriptor, and the others show theirs.
    EXPECT_NE(result.out.find("40\tquick: [kelvo.Iquick]\n41\trootFrozen: []\n"
                              "42\troot: [kelvo.Iroot]\n43\tother: [kelvo.Iother]\n"),
              std::string::npos)
        << result.out;
    std::chrono::milliseconds waited{0};
    for (const sp<FakeService>& one : fake) {
        ASSERT_EQ(one->waits.size(), 1u);
        waited += one->waits[0];
    }
    // The first unanswering host of the user gets the full descriptor query timeout.
    EXPECT_EQ(fake[0]->waits[0], kDescriptorQueryTimeout);
    // The forty waits together are at most one full timeout plus 1 ms for each of the other 39, so
    // after the first timeout each later host of that user gets at most 1 ms.
    EXPECT_LE(waited, kDescriptorQueryTimeout + 39 * std::chrono::milliseconds(1));
    // The healthy host of the same user also gets at most 1 ms. The fake answers at once whatever
    // the wait, so it is still shown.
    EXPECT_LE(sameUser->waits.at(0), std::chrono::milliseconds(1));
    // User 0's hosts and another user's host get the full timeout, even after a frozen host of
    // user 0.
    for (const sp<FakeService>& one : {rootsFrozen, rootsHealthy, otherUser}) {
        EXPECT_EQ(one->waits.at(0), kDescriptorQueryTimeout);
    }
}

// A service manager that stops answering is never taken for one that answered "nothing".
TEST(LostServiceManager, NoCommandPrintsAnAnswerItDidNotGet) {
    struct Case {
        const char* what;
        std::vector<std::string> words;
        size_t answeredLookups;
        StatusCode listFailure;
        std::string out;
    };
    // With answeredLookups 0 the first look-up fails. In the last case, "a" and "b" are answered
    // ("b" resolves to nothing and shows "[]"), and the look-up of "c" fails, so output stops
    // after two entries under a count already printed as 3.
    const std::vector<Case> cases = {
        {"check", {"check", "a"}, 0, OK, ""},
        {"call", {"call", "a", "1", "i32", "5"}, 0, OK, ""},
        {"list, at the listing", {"list"}, 0, TIMED_OUT, ""},
        {"list, in the middle", {"list"}, 2, OK, "Found 3 services:\n0\ta: [kelvo.IA]\n1\tb: []\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sp<FakeServiceManager> manager = makeStrong<FakeServiceManager>();
        sp<FakeService> a = makeStrong<FakeService>("kelvo.IA");
        manager->add("a", a);
        // Listed without a registry entry, so "b" resolves to null.
        manager->listed.add(String16("b"));
        manager->add("c", makeStrong<FakeService>("kelvo.IC"));
        manager->answeredLookups = c.answeredLookups;
        manager->listFailure = c.listFailure;
        RunResult result = run(manager, c.words);
        // Every case exits with 20 and the same diagnostic, whether the listing or a look-up was
        // lost.
        EXPECT_EQ(result.status, 20);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "kelvo: Lost the service manager: timed out (status -110)\n");
        // Nothing was sent to a service the manager did not vouch for.
        for (const Transaction& t : a->transactions) EXPECT_EQ(t.code, DESCRIPTOR_QUERY_CODE);
    }
}

}  // namespace
}  // namespace kelvo::testing
