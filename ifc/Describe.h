// An interface's description in its canonical text, and the check of a new version of an
// interface file against an old one.
#pragma once

#include <string>

#include "ifc/Interface.h"

namespace kelvo::ifc {

// The canonical text of docs/wire-format.md: the interface in the language itself, without
// comments, one declaration a line in a fixed order, references by descriptor. It parses
// (with external references allowed) back to the same interface.
std::string describe(const Interface& interface);

// The longest description a service answers with.
constexpr size_t kMaxDescription = 64 * 1024;

// The changes from oldFile to newFile that older peers would not survive, one line each,
// "file:line:column: what changed", as the compatibility rules of docs/interfaces.md have
// them; empty when the new version is compatible.
std::string incompatibilities(const std::string& oldName, const File& oldFile,
                              const std::string& newName, const File& newFile);

}  // namespace kelvo::ifc
