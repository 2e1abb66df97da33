// The registration policy: its lines, what they grant, and which files are read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "servicemanager/RegistrationPolicy.h"

namespace kelvo {
namespace {

TEST(RegistrationPolicy, EachLineIsARuleNothingOrOneClearError) {
    // The kinds of error that the daemon's own tests meet on every path are left to them.
    const std::string longest(127, 'n');
    const struct {
        std::string line;
        std::string error;  // how the message goes on after "p.conf:1: "; empty: one rule
    } rows[] = {
        {"\tallow  uid:65534\tx.*  # a comment after the rule", ""},
        {"allow user:root x", ""},
        {"allow uid:4294967294 *", ""},
        {"allow uid:1 " + longest, ""},
        {"allow", "no uid:N, user:NAME or group:NAME after 'allow'"},
        {"allow uid:1 #x", "empty pattern"},
        {"allow uid:1 x y", "unexpected word 'y' after the pattern"},
        {"allow gid:1 x", "unknown word 'gid:1'"},
        {"allow uid: x", "malformed uid ''"},
        {"allow uid:4294967295 x", "malformed uid '4294967295'"},
        {"allow uid:12345678901 x", "malformed uid '12345678901'"},
        {"allow uid:1 n" + longest, "pattern 'n" + longest + "' matches no service name"},
    };
    for (const auto& row : rows) {
        RegistrationPolicy policy(0);
        std::string error;
        EXPECT_EQ(policy.addRules("p.conf", row.line, &error), row.error.empty()) << row.line;
        // Only the first 10 + row.error.size() characters are compared, 10 being the length of
        // "p.conf:1: ", so a message may go on past the expected text. On success, substr of an
        // empty error is empty, and the expected "" checks exactly that.
        EXPECT_EQ(error.substr(0, 10 + row.error.size()),
                  row.error.empty() ? "" : "p.conf:1: " + row.error);
        // A failing line adds nothing, not even part of a rule.
        EXPECT_EQ(policy.ruleCount(), row.error.empty() ? 1u : 0u) << row.line;
    }
}

// A trailing * grants every name with that prefix, the bare prefix such as app. included, and the
// prefix is compared unit by unit, so ü and u differ. A name without * must match exactly, case
// included. Uid 500, the one given to the constructor, and uid 0 register anything.
TEST(RegistrationPolicy, GrantsExactNamesAndPrefixesToUsersAndGroups) {
    RegistrationPolicy policy(500);
    std::string error;
    ASSERT_TRUE(policy.addRules("p.conf",
                                "allow uid:1000 app.*\nallow uid:1000 exact\n"
                                "allow group:root grp.*\nallow uid:3000 *\n"
                                "allow uid:1000 dienst.ü*\n",
                                &error))
        << error;
    // A registrant gets grp.* through group:root when its second field or its list of groups holds
    // 0, as the three uid 2000 rows show; uid 3000's * rule matches any name.
    const struct {
        Registrant who;
        std::vector<const char*> allowed, refused;
    } rows[] = {
        {{0, 0, {}}, {"anything"}, {}},
        {{500, 500, {}}, {"anything"}, {}},
        {{1000, 1000, {}},
         {"app.one", "app.", "exact", "dienst.über"},
         {"app", "apps.one", "exact.more", "Exact", "dienst.uber"}},
        {{1001, 1001, {}}, {}, {"app.one", "exact"}},
        {{2000, 0, {}}, {"grp.a"}, {}},
        {{2000, 2000, {7, 0}}, {"grp.a"}, {"app.one"}},
        {{2000, 2000, {7}}, {}, {"grp.a"}},
        {{3000, 3000, {}}, {"anything"}, {}},
    };
    for (const auto& row : rows) {
        for (const char* name : row.allowed) {
            EXPECT_TRUE(policy.allows(row.who, String16(name))) << row.who.uid << " " << name;
        }
        for (const char* name : row.refused) {
            EXPECT_FALSE(policy.allows(row.who, String16(name))) << row.who.uid << " " << name;
        }
    }
}

// An empty root gives success and no files. With files present, policy.conf comes first, then the
// .conf files of policy.d in name order, so .hidden.conf, c.conf.off and README are left out.
TEST(RegistrationPolicy, DefaultFilesAreTheMainOneThenTheDropInsInNameOrder) {
    char dir[] = "/tmp/kelvo-policy.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string root = dir;
    // Seeded with an entry so the call is seen to replace the list rather than add to it.
    std::vector<std::string> files{"stale"};
    std::string error;
    ASSERT_TRUE(defaultPolicyFiles(root, &files, &error));
    EXPECT_TRUE(files.empty());
    ::mkdir((root + "/policy.d").c_str(), 0755);
    for (const char* name : {"policy.conf", "policy.d/b.conf", "policy.d/a.conf",
                             "policy.d/.hidden.conf", "policy.d/c.conf.off", "policy.d/README"}) {
        std::ofstream(root + "/" + name) << "\n";
    }
    ASSERT_TRUE(defaultPolicyFiles(root, &files, &error));
    EXPECT_EQ(files, (std::vector<std::string>{root + "/policy.conf", root + "/policy.d/a.conf",
                                               root + "/policy.d/b.conf"}));
    std::system(("rm -rf " + root).c_str());
}

}  // namespace
}  // namespace kelvo
