// The command lines of the daemons and helper programs (kelvo's own is fixed and does not use
// this): long options from a table, --help and --version for every program, and an error that
// names the word at fault. The scanner only reads words; what they mean is the program's.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kelvo {

struct Program {
    const char* name;   // in diagnostics and --version: "kelvo-servicemanager"
    const char* usage;  // the whole usage text, each line ending in a newline
};

struct Option {
    const char* name;       // "--policy"
    const char* valueName;  // "FILE" for an option that takes a value; null for a flag
    // Takes the option in: value is null for a flag. Returns an empty string, or what is wrong
    // with the value, which the scanner prints after the program's name.
    std::function<std::string(const char* value)> apply;
};

// Takes a word that is not an option; returns an empty string or what is wrong with it.
using OperandHandler = std::function<std::string(const char* word)>;

struct ScanResult {
    // -1 when the program goes on; otherwise the status to exit with: 0 after --help or
    // --version (printed on standard output), 1 after an error (printed on standard error with
    // the usage text).
    int exitStatus = -1;
    // With stopAtCommand, the index of the first word of the command; argc when there is none.
    int command = 0;
};

// Scans argv[1..argc). A value follows its option as the next word or after '=' in the same
// word; "--" ends the options. Operands go to operand; without one, an operand is an error.
// With stopAtCommand, scanning ends at the first operand, which starts a command line of its
// own (a runner's command).
ScanResult scanCommandLine(const Program& program, const std::vector<Option>& options, int argc,
                           char** argv, const OperandHandler& operand = nullptr,
                           bool stopAtCommand = false);

}  // namespace kelvo
