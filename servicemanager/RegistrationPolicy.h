// Who may register which names: root and the service manager's own user any name, everybody
// else the names that a rule of the policy files grants them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/String16.h"

namespace kelvo {

// A registrant as the kernel describes the peer of its connection.
struct Registrant {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);  // its primary group
    std::vector<gid_t> groups;           // its supplementary groups
};

// One rule a line: "allow uid:N PATTERN", "allow user:NAME PATTERN" or "allow group:NAME
// PATTERN", where PATTERN is a service name, or a prefix followed by '*' ("*" alone: any
// name). '#' starts a comment. Users and groups are looked up when the rules are added.
class RegistrationPolicy {
  public:
    // No rules: root and managerUid only.
    explicit RegistrationPolicy(uid_t managerUid) : managerUid_(managerUid) {}

    // Adds the rules of one file, text being what it holds and file its name in diagnostics.
    // At a bad line: false, "FILE:LINE: what is wrong" in *error, and no rule of text added.
    bool addRules(const std::string& file, const std::string& text, std::string* error);
    // Reads the file and adds its rules; a file that cannot be read is an error too.
    bool addFile(const std::string& path, std::string* error);

    bool allows(const Registrant& registrant, const String16& name) const;
    size_t ruleCount() const { return rules_.size(); }

  private:
    struct Rule {
        bool byGroup = false;  // id is a group, else a user
        uint32_t id = 0;
        String16 name;  // the name, or the prefix of the names, granted
        bool prefix = false;
    };
    // The rule on one line, nothing for a blank one; false with what is wrong in *error.
    static bool parseLine(const std::string& line, std::vector<Rule>* rules, std::string* error);

    uid_t managerUid_;
    std::vector<Rule> rules_;
};

// The files read when none is named: directory/policy.conf, then every directory/policy.d/*.conf
// in name order, those that exist. False, with what is wrong in *error, when policy.d exists
// but cannot be listed.
bool defaultPolicyFiles(const std::string& directory, std::vector<std::string>* files,
                        std::string* error);

}  // namespace kelvo
