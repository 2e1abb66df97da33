// The shared command-line scanner of the daemons and helper programs.
#include "cmdline/CommandLine.h"

#include <cstdio>
#include <cstring>

namespace kelvo {

namespace {

// The command index matters only when exitStatus is -1, so every ending status carries 0 there.
ScanResult finish(int status) { return ScanResult{status, 0}; }

// Prints "name: what", then the whole usage text, and ends the scan with status 1.
ScanResult refuse(const Program& program, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n%s", program.name, what.c_str(), program.usage);
    return finish(1);
}

std::string quoted(const std::string& word) { return "'" + word + "'"; }

}  // namespace

ScanResult scanCommandLine(const Program& program, const std::vector<Option>& options, int argc,
                           char** argv, const OperandHandler& operand, bool stopAtCommand) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // An operand is an empty word, a word not starting with '-', a lone "-", or any word after
        // "--".
        if (optionsEnded || word.empty() || word[0] != '-' || word == "-") {
            // Scanning stops at the command, so options after it are left for the command itself.
            if (stopAtCommand) return ScanResult{-1, i};
            if (!operand) return refuse(program, "unexpected argument " + quoted(word));
            if (std::string error = operand(argv[i]); !error.empty()) {
                return refuse(program, error);
            }
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // Help and version end the scan before the option table is searched, even when later words
        // are faulty.
        if (word == "--help" || word == "-h") {
            std::fputs(program.usage, stdout);
            return finish(0);
        }
        if (word == "--version") {
            std::printf("%s %s\n", program.name, KELVO_VERSION_TEXT);
            return finish(0);
        }
        // The name is everything before the first '=': "--policy=a=b" gives name "--policy" and
        // value "a=b".
        const size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const Option* option = nullptr;
        // If the table names an option twice, the last entry wins.
        for (const Option& candidate : options) {
            if (name == candidate.name) option = &candidate;
        }
        if (option == nullptr) return refuse(program, "unknown option " + quoted(name));

        const char* value = nullptr;
        if (option->valueName == nullptr) {
            if (equals != std::string::npos) {
                return refuse(program, "option " + quoted(name) + " takes no value");
            }
        } else if (equals != std::string::npos) {
            // The value points into argv after the '=', and may be empty, as in "--policy=".
            value = argv[i] + equals + 1;
        } else if (i + 1 < argc) {
            // The next word is taken as the value even if it starts with '-': "--policy --x" gives
            // "--x".
            value = argv[++i];
        } else {
            return refuse(program,
                          "option " + quoted(name) + " needs a " + option->valueName + " after it");
        }
        if (std::string error = option->apply(value); !error.empty()) {
            return refuse(program, error);
        }
    }
    return ScanResult{-1, argc};
}

}  // namespace kelvo
