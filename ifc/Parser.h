// Reads an interface file into its model, or says what is wrong with it.
#pragma once

#include <string>
#include <string_view>

#include "ifc/Interface.h"

namespace kelvo::ifc {

struct ParseOptions {
    // A reference to an interface that the text does not declare is taken as it is written
    // (a description names the interfaces it refers to by their descriptors only); otherwise
    // it is a mistake, since no code could be generated for it.
    bool externalReferences = false;
};

// Parses text, read from the file named fileName. On a mistake returns false and sets error to
// one line, "fileName:line:column: what is wrong", for the first mistake found; file is then
// unspecified.
bool parse(std::string_view fileName, std::string_view text, File* file, std::string* error,
           ParseOptions options = {});

// Reads and parses the file at path; a file that cannot be read is a mistake at 1:1.
bool parseFile(const std::string& path, File* file, std::string* error);

}  // namespace kelvo::ifc
