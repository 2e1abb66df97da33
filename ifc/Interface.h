// The model of an interface file: what the parser makes and the generator, the description and
// the compatibility check read. docs/interfaces.md is the language this models.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::ifc {

// Where a declaration starts in its file, for messages.
struct Position {
    int line = 1;
    int column = 1;
};

enum class Kind {
    Int32,
    Int64,
    Bool,
    Double,
    String16,
    String8,
    Bytes,
    FileDescriptor,  // an open file of any kind, which travels beside the bytes
    Region,          // a sealed shared-memory region, for large data
    List,            // of element, which is never a list
    Interface,       // a reference to the interface named by reference (its descriptor)
};

struct Type {
    Kind kind = Kind::Int32;
    Kind element = Kind::Int32;  // for List
    std::string reference;       // for Interface, or a List of them: the descriptor
    bool operator==(const Type&) const = default;
};

// A default or a constant's value, as written in the file: a number ("-3", "2.5"), true or
// false, or a string's text without its quotes and with its escapes resolved.
struct Value {
    std::string text;
    bool operator==(const Value&) const = default;
};

struct Parameter {
    Type type;
    std::string name;
    std::optional<Value> defaultValue;
    Position at;
};

struct Method {
    uint32_t code = 0;
    std::string name;
    bool oneWay = false;
    std::vector<Parameter> in;
    std::vector<Parameter> out;
    Position at;
};

struct ErrorDecl {
    int32_t code = 0;
    std::string name;
    Position at;
};

struct Constant {
    Type type;
    std::string name;
    Value value;
    Position at;
};

struct Interface {
    std::string descriptor;  // "kelvo.example.ISettings"
    std::vector<ErrorDecl> errors;
    std::vector<Constant> constants;
    std::vector<Method> methods;
    Position at;

    // The last part of the descriptor, the C++ class name.
    std::string name() const;
    // The parts before it, joined by "::", the C++ namespace.
    std::string cppNamespace() const;
    // What the generated classes are named after: the name without a leading 'I' before a
    // capital ("Settings" for ISettings), so SettingsProxy, SettingsStub, SettingsGetReply.
    std::string baseName() const;
    const Method* method(const std::string& methodName) const;
};

struct File {
    std::vector<Interface> interfaces;
    const Interface* find(const std::string& descriptor) const;
};

// The type as the language writes it: "int32", "list<string8>", "kelvo.example.IListener".
std::string typeName(const Type& type);

}  // namespace kelvo::ifc
