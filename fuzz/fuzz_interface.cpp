// Interface files and descriptions as a peer may send them: any text, parsed as a file and as
// the answer to the description query. A mistake is one line, "f.kvi:LINE:COLUMN: ..."; what
// parses describes itself in a canonical text that parses back to the same text, and is
// compatible with itself.
#include <cstdlib>
#include <string>

#include "ifc/Describe.h"
#include "ifc/Parser.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// "f.kvi:" then a line and a column, both at least 1, then ": " and one line of text.
bool isOneLineMistake(const std::string& error) {
    if (error.rfind("f.kvi:", 0) != 0 || error.find('\n') != std::string::npos) return false;
    size_t at = 6;
    for (int part = 0; part < 2; ++part) {
        size_t digits = at;
        while (digits < error.size() && error[digits] >= '0' && error[digits] <= '9') ++digits;
        if (digits == at || error[at] == '0' || digits >= error.size() || error[digits] != ':') {
            return false;
        }
        at = digits + 1;
    }
    return error.compare(at, 1, " ") == 0 && error.size() > at + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    for (bool external : {false, true}) {
        kelvo::ifc::File file;
        std::string error;
        if (!kelvo::ifc::parse("f.kvi", text, &file, &error, {external})) {
            require(isOneLineMistake(error));
            continue;
        }
        require(kelvo::ifc::incompatibilities("f.kvi", file, "f.kvi", file).empty());
        for (const kelvo::ifc::Interface& interface : file.interfaces) {
            std::string description = kelvo::ifc::describe(interface);
            kelvo::ifc::File again;
            require(kelvo::ifc::parse("d", description, &again, &error, {true}));
            require(again.interfaces.size() == 1);
            require(kelvo::ifc::describe(again.interfaces[0]) == description);
        }
    }
    return 0;
}
