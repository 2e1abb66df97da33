// C++ from an interface file: a header and a source of the same name, beside each other.
#pragma once

#include <string>

#include "ifc/Interface.h"

namespace kelvo::ifc {

struct GenerateOptions {
    std::string outputDirectory = ".";
    // The platform's headers as the source tree has them ("platform/ipc/Parcel.h"), for code
    // built inside kelvo itself, rather than as installed (<kelvo/Parcel.h>).
    bool treeIncludes = false;
};

// Writes DIR/NAME.h and DIR/NAME.cpp for the file at path (NAME is its name without .kvi).
// On failure sets error to one line and returns false.
bool generate(const std::string& path, const File& file, const GenerateOptions& options,
              std::string* error);

}  // namespace kelvo::ifc
