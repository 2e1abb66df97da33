// The registration policy: its lines, what they grant, and which files are read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "servicemanager/RegistrationPolicy.h"

namespace kelvo {
namespace {

TEST(RegistrationPolicy, EachLineIsARuleNothingOrOneClearError) {
    const std::string tooLong = "allow uid:1 " + std::string(128, 'n');
    const struct {
        std::string line;
        std::string error;  // empty: accepted
    } rows[] = {
        {"", ""},
        {"   # a comment", ""},
        {"\tallow  uid:65534\tx.*  # a comment after the rule", ""},
        {"allow user:root x", ""},
        {"allow group:root x", ""},
        {"allow uid:4294967294 *", ""},
        {"allow uid:1 " + std::string(127, 'n'), ""},
        {"deny uid:1 x", "p.conf:1: unknown word 'deny': a rule is 'allow WHO PATTERN'"},
        {"Allow uid:1 x", "p.conf:1: unknown word 'Allow': a rule is 'allow WHO PATTERN'"},
        {"allow", "p.conf:1: no uid:N, user:NAME or group:NAME after 'allow'"},
        {"allow uid:1",
         "p.conf:1: empty pattern: a rule ends with a service name, or a prefix and '*'"},
        {"allow uid:1 #x",
         "p.conf:1: empty pattern: a rule ends with a service name, or a prefix and '*'"},
        {"allow uid:1 x y", "p.conf:1: unexpected word 'y' after the pattern"},
        {"allow gid:1 x", "p.conf:1: unknown word 'gid:1': uid:N, user:NAME or group:NAME"},
        {"allow uid: x", "p.conf:1: malformed uid '': a decimal number below 4294967295"},
        {"allow uid:-1 x", "p.conf:1: malformed uid '-1': a decimal number below 4294967295"},
        {"allow uid:4294967295 x",
         "p.conf:1: malformed uid '4294967295': a decimal number below 4294967295"},
        {"allow uid:12345678901 x",
         "p.conf:1: malformed uid '12345678901': a decimal number below 4294967295"},
        {"allow user:kelvo-no-such-user x", "p.conf:1: unknown user 'kelvo-no-such-user'"},
        {"allow group:kelvo-no-such-group x", "p.conf:1: unknown group 'kelvo-no-such-group'"},
        {"allow uid:1 a*b", "p.conf:1: '*' anywhere but at the end of pattern 'a*b'"},
        {"allow uid:1 **", "p.conf:1: '*' anywhere but at the end of pattern '**'"},
        {tooLong, "p.conf:1: pattern '" + std::string(128, 'n') + "' matches no service name"},
    };
    for (const auto& row : rows) {
        RegistrationPolicy policy(0);
        std::string error;
        EXPECT_EQ(policy.addRules("p.conf", row.line, &error), row.error.empty()) << row.line;
        EXPECT_EQ(error, row.error) << row.line;
        EXPECT_EQ(policy.ruleCount(),
                  row.error.empty() && row.line.find("allow") < row.line.find('#') ? 1u : 0u)
            << row.line;
    }
}

TEST(RegistrationPolicy, ABadLineNamesItsLineAndAddsNothingOfItsFile) {
    RegistrationPolicy policy(0);
    std::string error;
    ASSERT_TRUE(policy.addRules("a.conf", "allow uid:1 a\n", &error));
    EXPECT_FALSE(policy.addRules("b.conf", "allow uid:2 b\n\n# c\nallow uid:2 b*c\n", &error));
    EXPECT_EQ(error, "b.conf:4: '*' anywhere but at the end of pattern 'b*c'");
    EXPECT_EQ(policy.ruleCount(), 1u);
}

TEST(RegistrationPolicy, GrantsExactNamesAndPrefixesToUsersAndGroups) {
    RegistrationPolicy policy(500);
    std::string error;
    ASSERT_TRUE(policy.addRules("p.conf",
                                "allow uid:1000 app.*\nallow uid:1000 exact\n"
                                "allow group:root grp.*\nallow uid:3000 *\n"
                                "allow uid:1000 dienst.\xC3\xBC*\n",
                                &error))
        << error;
    const struct {
        Registrant who;
        const char* name;
        bool allowed;
    } rows[] = {
        {{0, 0, {}}, "anything", true},
        {{500, 500, {}}, "anything", true},
        {{1000, 1000, {}}, "app.one", true},
        {{1000, 1000, {}}, "app.", true},
        {{1000, 1000, {}}, "app", false},
        {{1000, 1000, {}}, "apps.one", false},
        {{1000, 1000, {}}, "exact", true},
        {{1000, 1000, {}}, "exact.more", false},
        {{1000, 1000, {}}, "Exact", false},
        {{1001, 1001, {}}, "app.one", false},
        {{1000, 1000, {}},
         "dienst.\xC3\xBC"
         "ber",
         true},
        {{1000, 1000, {}}, "dienst.uber", false},
        {{2000, 0, {}}, "grp.a", true},
        {{2000, 2000, {7, 0}}, "grp.a", true},
        {{2000, 2000, {7}}, "grp.a", false},
        {{2000, 2000, {0}}, "app.one", false},
        {{3000, 3000, {}}, "anything", true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(policy.allows(row.who, String16(row.name)), row.allowed)
            << "uid " << row.who.uid << " " << row.name;
    }
}

TEST(RegistrationPolicy, DefaultFilesAreTheMainOneThenTheDropInsInNameOrder) {
    char dir[] = "/tmp/kelvo-policy.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string root = dir;
    std::vector<std::string> files;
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
    RegistrationPolicy policy(0);
    EXPECT_FALSE(policy.addFile(root + "/none.conf", &error));
    EXPECT_EQ(error, root + "/none.conf: cannot be read: No such file or directory");
    std::system(("rm -rf " + root).c_str());
}

}  // namespace
}  // namespace kelvo
