// Canonical descriptions and the compatibility check.
#include "ifc/Describe.h"

#include <algorithm>
#include <map>

namespace kelvo::ifc {
namespace {

// Text the parser made is well-formed UTF-8: ASCII, or what a \u{...} escape gave.
uint32_t nextPoint(const std::string& text, size_t* at) {
    // Casting through uint8_t first keeps bytes above 0x7F as 128..255; a plain char may be signed
    // and would otherwise sign-extend into a huge value.
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(text[i])); };
    uint32_t lead = byte(*at);
    // The lead byte gives the number of continuation bytes, for example 0x41 → 0, 0xC3 → 1, 0xE2 →
    // 2 and 0xF0 → 3.
    size_t extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // The mask keeps the lead byte's payload bits: 0x1F for one extra byte, 0x0F for two and 0x07
    // for three. For example, C3 A9 gives 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
    uint32_t point = extra == 0 ? lead : lead & (0x3F >> extra);
    // The bound on text.size() stops a sequence that is cut off at the end from reading past the
    // string; only the bytes that are present get folded in.
    for (size_t i = 1; i <= extra && *at + i < text.size(); ++i) {
        point = (point << 6) | (byte(*at + i) & 0x3F);
    }
    *at += extra + 1;
    // *at has moved past the whole sequence and may pass text.size() on a cut-off sequence, which
    // still ends the caller's loop.
    return point;
}

std::string quoted(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        uint32_t point = nextPoint(text, &at);
        // Quote and backslash must be escaped so the output parses back as the same string.
        if (point == '"' || point == '\\') {
            out += '\\';
            out += static_cast<char>(point);
        } else if (point == '\n') {
            out += "\\n";
        } else if (point == '\t') {
            out += "\\t";
        } else if (point >= 0x20 && point < 0x7F) {
            out += static_cast<char>(point);
        } else {
            std::string digits;
            for (; point != 0; point >>= 4) digits.insert(digits.begin(), kHex[point & 15]);
            out += "\\u{" + digits + "}";
        }
    }
    return out + "\"";
}

// Only string kinds are re-quoted; numbers and booleans reuse the literal text the parser kept.
std::string valueText(const Type& type, const Value& value) {
    if (type.kind == Kind::String8 || type.kind == Kind::String16) return quoted(value.text);
    return value.text;
}

std::string parameterList(const std::vector<Parameter>& list) {
    std::string out = "(";
    for (const Parameter& parameter : list) {
        // Any length past the opening "(" means an earlier parameter was written, so a separator
        // is needed.
        if (out.size() > 1) out += ", ";
        out += typeName(parameter.type) + " " + parameter.name;
        if (parameter.defaultValue) {
            out += " = " + valueText(parameter.type, *parameter.defaultValue);
        }
    }
    return out + ")";
}

// Builds the "file:line:column: " prefix that starts every reported incompatibility.
std::string where(const std::string& file, Position at) {
    return file + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": ";
}

// Parameters appended to a list: each needs a default, and those before keep their types.
void compareParameters(const std::string& newName, const Method& was, const Method& now,
                       bool replies, std::string* out) {
    // The same comparison serves both lists; replies selects the out list (reply values) instead
    // of the in list (parameters).
    const std::vector<Parameter>& before = replies ? was.out : was.in;
    const std::vector<Parameter>& after = replies ? now.out : now.in;
    const char* side = replies ? "reply value" : "parameter";
    // Parameters are matched by position, not by name, so renaming one in place is not reported
    // but reordering two of different types is.
    for (size_t i = 0; i < after.size(); ++i) {
        const Parameter& parameter = after[i];
        if (i < before.size()) {
            if (!(parameter.type == before[i].type)) {
                *out += where(newName, parameter.at) + side + " " + parameter.name + " of " +
                        now.name + " changed type from " + typeName(before[i].type) + " to " +
                        typeName(parameter.type) + "\n";
            }
        } else if (!parameter.defaultValue) {
            *out += where(newName, parameter.at) + side + " " + parameter.name + " was added to " +
                    now.name + " without a default\n";
        }
    }
    // Only the first dropped entry is named. For example, three old parameters and one new one
    // report before[1] alone.
    if (after.size() < before.size()) {
        *out += where(newName, now.at) + now.name + " lost " + side + " " +
                before[after.size()].name + "\n";
    }
}

}  // namespace

// Errors and methods are sorted by code and constants by name, so the text does not depend on the
// order of declarations in the source file. Pointers are sorted so the interface itself is left
// untouched.
std::string describe(const Interface& interface) {
    std::string out = "interface " + interface.descriptor + " {\n";
    std::vector<const ErrorDecl*> errors;
    for (const ErrorDecl& error : interface.errors) errors.push_back(&error);
    std::sort(errors.begin(), errors.end(),
              [](const ErrorDecl* a, const ErrorDecl* b) { return a->code < b->code; });
    for (const ErrorDecl* error : errors) {
        out += "  error " + error->name + " = " + std::to_string(error->code) + ";\n";
    }
    std::vector<const Constant*> constants;
    for (const Constant& constant : interface.constants) constants.push_back(&constant);
    std::sort(constants.begin(), constants.end(),
              [](const Constant* a, const Constant* b) { return a->name < b->name; });
    for (const Constant* constant : constants) {
        out += "  const " + typeName(constant->type) + " " + constant->name + " = " +
               valueText(constant->type, constant->value) + ";\n";
    }
    std::vector<const Method*> methods;
    for (const Method& method : interface.methods) methods.push_back(&method);
    std::sort(methods.begin(), methods.end(),
              [](const Method* a, const Method* b) { return a->code < b->code; });
    for (const Method* method : methods) {
        // Methods with no reply values omit the "->" part entirely.
        out += std::string("  ") + (method->oneWay ? "oneway " : "") + method->name +
               parameterList(method->in);
        if (!method->out.empty()) out += " -> " + parameterList(method->out);
        out += " = " + std::to_string(method->code) + ";\n";
    }
    return out + "}\n";
}

// Only old interfaces drive the walk, so interfaces, errors and methods that exist only in newFile
// are never reported. Something gone is located in the old file; something changed is located in
// the new one.
std::string incompatibilities(const std::string& oldName, const File& oldFile,
                              const std::string& newName, const File& newFile) {
    std::string out;
    for (const Interface& was : oldFile.interfaces) {
        // Interfaces are matched by descriptor; a descriptor that is absent ends the checks for
        // that interface.
        const Interface* now = newFile.find(was.descriptor);
        if (now == nullptr) {
            out += where(oldName, was.at) + "interface " + was.descriptor +
                   " is gone from the new version\n";
            continue;
        }
        // New errors are indexed by name; an old error is then checked for presence and for an
        // unchanged code.
        std::map<std::string, const ErrorDecl*> errors;
        for (const ErrorDecl& error : now->errors) errors[error.name] = &error;
        for (const ErrorDecl& error : was.errors) {
            auto found = errors.find(error.name);
            if (found == errors.end()) {
                out += where(oldName, error.at) + "error " + error.name + " is gone\n";
            } else if (found->second->code != error.code) {
                out += where(newName, found->second->at) + "error " + error.name +
                       " changed code from " + std::to_string(error.code) + " to " +
                       std::to_string(found->second->code) + "\n";
            }
        }
        for (const Method& method : was.methods) {
            // Methods are matched by name, and then checked for code, oneway flag, parameters and
            // reply values.
            const Method* kept = now->method(method.name);
            if (kept == nullptr) {
                out += where(oldName, method.at) + "method " + method.name + " is gone\n";
                continue;
            }
            if (kept->code != method.code) {
                out += where(newName, kept->at) + "method " + method.name + " changed code from " +
                       std::to_string(method.code) + " to " + std::to_string(kept->code) + "\n";
            }
            if (kept->oneWay != method.oneWay) {
                out += where(newName, kept->at) + "method " + method.name +
                       (method.oneWay ? " is no longer oneway\n" : " became oneway\n");
            }
            // Parameters are checked first, then reply values, with the same rule for both.
            compareParameters(newName, method, *kept, false, &out);
            compareParameters(newName, method, *kept, true, &out);
        }
        // A new method may not take the code of an old one under a new name.
        for (const Method& method : now->methods) {
            // Only methods whose names are new to this version can take an old code.
            if (was.method(method.name) != nullptr) continue;
            // Every old method with that code is reported. A renamed method therefore produces
            // both "is gone" and "takes code".
            for (const Method& old : was.methods) {
                if (old.code == method.code) {
                    out += where(newName, method.at) + "method " + method.name + " takes code " +
                           std::to_string(method.code) + " of " + old.name + "\n";
                }
            }
        }
    }
    // An empty result means no incompatibility was found.
    return out;
}

}  // namespace kelvo::ifc
