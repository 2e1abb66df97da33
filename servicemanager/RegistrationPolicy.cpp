// The registration policy: its files, their lines, and the check of a registration.
#include "servicemanager/RegistrationPolicy.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/Socket.h"

namespace kelvo {
namespace {

// A policy file is a few lines; anything larger is a mistake (a device, a log), not a policy.
constexpr size_t kMaxPolicyFile = 1024 * 1024;

// Everything from the first '#' onward is dropped. The rest is split on spaces, tabs, CR, VT and
// FF, so "allow uid:1000 foo*\r" gives three words, without the CR.
std::vector<std::string> wordsOf(const std::string& line) {
    std::string text = line.substr(0, line.find('#'));
    std::vector<std::string> words;
    const char* blank = " \t\r\v\f";
    for (size_t at = text.find_first_not_of(blank); at != std::string::npos;
         at = text.find_first_not_of(blank, at)) {
        // The last word may run to the end of the text, where find_first_of returns npos.
        size_t end = std::min(text.find_first_of(blank, at), text.size());
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// A uid in decimal, from 0 to 4294967294 (4294967295 stands for no user at all).
bool parseUid(const std::string& digits, uint32_t* uid) {
    // Ten digits at most keeps the value within uint64 before the range check. Leading zeros are
    // accepted, so "0000000001" is 1.
    if (digits.empty() || digits.size() > 10) return false;
    uint64_t value = 0;
    for (char digit : digits) {
        if (digit < '0' || digit > '9') return false;
        value = value * 10 + static_cast<uint64_t>(digit - '0');
    }
    // 4294967294 is accepted and 4294967295 is refused.
    if (value >= 0xFFFFFFFFu) return false;
    *uid = static_cast<uint32_t>(value);
    return true;
}

// A prefix longer than the name never matches, and the empty prefix matches every name.
bool startsWith(const String16& name, const String16& prefix) {
    return name.size() >= prefix.size() &&
           std::equal(prefix.data(), prefix.data() + prefix.size(), name.data());
}

}  // namespace

// Blank and comment-only lines add nothing. The word counts are checked before WHO is parsed, so
// the error names the first thing missing.
bool RegistrationPolicy::parseLine(const std::string& line, std::vector<Rule>* rules,
                                   std::string* error) {
    std::vector<std::string> words = wordsOf(line);
    if (words.empty()) return true;
    if (words[0] != "allow") {
        *error = "unknown word '" + words[0] + "': a rule is 'allow WHO PATTERN'";
        return false;
    }
    if (words.size() < 2) {
        *error = "no uid:N, user:NAME or group:NAME after 'allow'";
        return false;
    }
    if (words.size() < 3) {
        *error = "empty pattern: a rule ends with a service name, or a prefix and '*'";
        return false;
    }
    if (words.size() > 3) {
        *error = "unexpected word '" + words[3] + "' after the pattern";
        return false;
    }

    Rule rule;
    const std::string& who = words[1];
    // rfind at position 0 is a prefix test. "uid:" with nothing after it gives empty digits and is
    // malformed.
    if (who.rfind("uid:", 0) == 0) {
        if (!parseUid(who.substr(4), &rule.id)) {
            *error = "malformed uid '" + who.substr(4) + "': a decimal number below 4294967295";
            return false;
        }
    } else if (who.rfind("user:", 0) == 0) {
        // The name is looked up while the file loads, and only the numeric uid is kept in the
        // rule.
        const passwd* user = ::getpwnam(who.c_str() + 5);
        if (user == nullptr) {
            *error = "unknown user '" + who.substr(5) + "'";
            return false;
        }
        rule.id = user->pw_uid;
    } else if (who.rfind("group:", 0) == 0) {
        const group* found = ::getgrnam(who.c_str() + 6);
        if (found == nullptr) {
            *error = "unknown group '" + who.substr(6) + "'";
            return false;
        }
        // A group rule matches the registrant's primary gid or any of its supplementary groups, as
        // allows() checks.
        rule.byGroup = true;
        rule.id = found->gr_gid;
    } else {
        *error = "unknown word '" + who + "': uid:N, user:NAME or group:NAME";
        return false;
    }

    std::string pattern = words[2];
    size_t star = pattern.find('*');
    // "foo*bar" and "**" are refused, because their star is not the last character.
    if (star != std::string::npos && star != pattern.size() - 1) {
        *error = "'*' anywhere but at the end of pattern '" + pattern + "'";
        return false;
    }
    rule.prefix = star != std::string::npos;
    if (rule.prefix) pattern.pop_back();
    rule.name = String16(pattern.c_str(), pattern.size());
    // A prefix is the start of a name; "*" alone, the empty prefix, grants every name.
    if (!pattern.empty() && !isValidServiceName(rule.name)) {
        *error = "pattern '" + words[2] + "' matches no service name";
        return false;
    }
    rules->push_back(rule);
    return true;
}

// Rules are collected apart and appended only when every line parses, so a file with one bad line
// adds none. Lines count from 1, and the error reads "file:line: reason".
bool RegistrationPolicy::addRules(const std::string& file, const std::string& text,
                                  std::string* error) {
    std::vector<Rule> added;
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        ++number;
        std::string what;
        if (!parseLine(text.substr(at, end - at), &added, &what)) {
            *error = file + ":" + std::to_string(number) + ": " + what;
            return false;
        }
        // A trailing newline does not start an extra empty line, because at then equals the text
        // size.
        at = end + 1;
    }
    rules_.insert(rules_.end(), added.begin(), added.end());
    return true;
}

namespace {

// What a path that is not a regular file is, for the message that refuses it.
const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

}  // namespace

bool RegistrationPolicy::addFile(const std::string& path, std::string* error) {
    // Only a regular file is read: opening a FIFO blocks until a writer comes, and a device
    // may never end. Checked before opening and again on what was opened, which never waits.
    struct stat status {};
    // A failed stat falls through to open, whose own failure reports errno.
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        *error = path + ": cannot be read: " + kindOf(status.st_mode) + ", not a regular file";
        return false;
    }
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // fstat judges what was actually opened, which covers a path replaced between the stat and the
    // open.
    if (!file.valid() || ::fstat(file.get(), &status) != 0) {
        *error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        *error = path + ": cannot be read: " + kindOf(status.st_mode) + ", not a regular file";
        return false;
    }
    std::string text;
    char chunk[4096];
    // Reading goes on while the text is within the limit, so an oversized file stops at most one
    // chunk past it without being read to the end.
    while (text.size() <= kMaxPolicyFile) {
        ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            *error = path + ": cannot be read: " + std::strerror(errno);
            return false;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    if (text.size() > kMaxPolicyFile) {
        *error = path + ": larger than a policy file may be (1 MiB)";
        return false;
    }
    return addRules(path, text, error);
}

// Root and the manager's own uid may register any name. Otherwise any matching rule grants the
// name; there are no deny rules, so rule order does not matter. Supplementary groups are present
// only once learnGroups() has run.
bool RegistrationPolicy::allows(const Registrant& registrant, const String16& name) const {
    if (registrant.uid == 0 || registrant.uid == managerUid_) return true;
    for (const Rule& rule : rules_) {
        bool applies = rule.byGroup ? registrant.gid == rule.id ||
                                          std::count(registrant.groups.begin(),
                                                     registrant.groups.end(), rule.id) != 0
                                    : registrant.uid == rule.id;
        if (applies && (rule.prefix ? startsWith(name, rule.name) : name == rule.name)) {
            return true;
        }
    }
    return false;
}

// The result is policy.conf if it exists, then the *.conf files in policy.d in sorted byte order.
// A missing policy.d is not an error; any other listing failure is. access() checks existence
// only, so an unreadable policy.conf fails later in addFile.
bool defaultPolicyFiles(const std::string& directory, std::vector<std::string>* files,
                        std::string* error) {
    files->clear();
    std::string main = directory + "/policy.conf";
    if (::access(main.c_str(), F_OK) == 0) files->push_back(main);
    std::string dropIns = directory + "/policy.d";
    DIR* listing = ::opendir(dropIns.c_str());
    if (listing == nullptr) {
        if (errno == ENOENT) return true;
        *error = dropIns + ": cannot be listed: " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        // Hidden names and a name that is exactly ".conf" are skipped.
        if (name[0] != '.' && name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) {
            names.push_back(name);
        }
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) files->push_back(dropIns + "/" + name);
    return true;
}

}  // namespace kelvo
