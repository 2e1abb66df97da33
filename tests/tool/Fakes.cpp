// The command-line runner of the tool's tests.
#include "tests/tool/Fakes.h"

#include "tool/Dispatch.h"

namespace kelvo::testing {
namespace {

// Lays out argv as a process receives it: "kelvo" first, then the words, ending with a null
// pointer that argc does not count. The pointers point into storage, which outlives runKelvo
// because both are locals here.
RunResult runWith(const sp<ServiceManager>& manager, const std::vector<std::string>& words,
                  bool shared) {
    std::vector<std::string> storage{"kelvo"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : storage) argv.push_back(word.data());
    argv.push_back(nullptr);

    BufferOutput out;
    BufferOutput err;
    int status =
        runKelvo(static_cast<int>(storage.size()), argv.data(), manager, out, shared ? out : err);
    return {status, out.text(), err.text()};
}

}  // namespace

RunResult run(const sp<ServiceManager>& manager, std::initializer_list<const char*> words) {
    return runWith(manager, std::vector<std::string>(words.begin(), words.end()), false);
}

RunResult runShared(const sp<ServiceManager>& manager, std::initializer_list<const char*> words) {
    return runWith(manager, std::vector<std::string>(words.begin(), words.end()), true);
}

RunResult run(const sp<ServiceManager>& manager, const std::vector<std::string>& words) {
    return runWith(manager, words, false);
}

}  // namespace kelvo::testing
