// kelvo-ifc: compiles interface files into typed proxies and stubs (man/kelvo-ifc.1).
#include <cstdio>
#include <cstring>
#include <string>

#include "ifc/Describe.h"
#include "ifc/Generate.h"
#include "ifc/Parser.h"

namespace {

constexpr const char* kUsage =
    "usage: kelvo-ifc [--tree-includes] [-o DIR] FILE.kvi\n"
    "       kelvo-ifc --check FILE.kvi\n"
    "       kelvo-ifc --describe FILE.kvi\n"
    "       kelvo-ifc --check-compatible OLD.kvi NEW.kvi\n"
    "       kelvo-ifc --help | --version\n";

// Prints the usage text to stderr and returns 2, the exit status for a malformed command line,
// unlike 1 for a file that fails to parse or generate.
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Parses path into file; on failure prints the parser's one-line "fileName:line:column: what is
// wrong" message to stderr, so callers only choose the exit status.
bool load(const char* path, kelvo::ifc::File* file) {
    std::string error;
    if (kelvo::ifc::parseFile(path, file, &error)) return true;
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kelvo::ifc;
    // Each fixed mode matches only its exact argument count: "--check a.kvi b.kvi" has argc 4,
    // falls through to the generating loop, and there "--check" starts with '-' so usage() returns
    // 2.
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kelvo-ifc %s\n", KELVO_IFC_VERSION);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
        File file;
        return load(argv[2], &file) ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--describe") == 0) {
        File file;
        if (!load(argv[2], &file)) return 1;
        for (const Interface& interface : file.interfaces) {
            std::fputs(describe(interface).c_str(), stdout);
        }
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--check-compatible") == 0) {
        File before;
        File after;
        // Both files must parse before comparing; the short circuit means a bad OLD file's error
        // is the only one printed.
        if (!load(argv[2], &before) || !load(argv[3], &after)) return 1;
        std::string found = incompatibilities(argv[2], before, argv[3], after);
        std::fputs(found.c_str(), stderr);
        // Whatever text incompatibilities finds goes to stderr and makes the status 1; empty text
        // gives 0.
        return found.empty() ? 0 : 1;
    }
    GenerateOptions options;
    const char* input = nullptr;
    for (int i = 1; i < argc; ++i) {
        // "-o" takes the next argument as the directory only when one follows; a trailing "-o"
        // reaches the dash check below and gives the usage status.
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            options.outputDirectory = argv[++i];
        } else if (std::strcmp(argv[i], "--tree-includes") == 0) {
            options.treeIncludes = true;
        } else if (argv[i][0] == '-' || input != nullptr) {
            return usage();
        } else {
            input = argv[i];
        }
    }
    if (input == nullptr) return usage();
    File file;
    if (!load(input, &file)) return 1;
    std::string error;
    if (!generate(input, file, options, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
