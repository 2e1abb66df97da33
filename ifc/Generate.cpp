// The C++ that an interface file becomes. The header declares, per interface, the abstract
// class, its proxy, the structs of replies with more than one value and its stub; the source
// holds the reads and writes of each type, the proxies' calls and the stubs' dispatch.
#include "ifc/Generate.h"

#include <fstream>
#include <sstream>

#include "ifc/Describe.h"

namespace kelvo::ifc {
namespace {

std::string baseName(const Interface& interface) { return interface.baseName(); }

// Only a lowercase ASCII first letter changes, so "read" becomes "Read" and "_x" stays as it is.
std::string capitalized(std::string name) {
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = char(name[0] - 'a' + 'A');
    return name;
}

// The leading "::" makes the name absolute. For namespace "a::b" and name "FooProxy" the result is
// "::a::b::FooProxy"; with no namespace it is "::FooProxy".
std::string qualified(const Interface& interface, const std::string& name) {
    std::string space = interface.cppNamespace();
    return space.empty() ? "::" + name : "::" + space + "::" + name;
}

// Writes both outputs for one File. file_ is held by reference, so the File must outlive the
// Generator, and stem_ names the generated header that the source includes.
class Generator {
  public:
    Generator(const File& file, const std::string& stem) : file_(file), stem_(stem) {}

    // The result of find is dereferenced unchecked, so the descriptor must belong to one of this
    // file's interfaces.
    const Interface& target(const std::string& descriptor) const { return *file_.find(descriptor); }

    std::string proxyName(const Interface& interface) const {
        return baseName(interface) + "Proxy";
    }

    // Maps a single element kind. An interface reference becomes the absolute name of its target's
    // proxy class, and List yields "" here because the Type overload below handles lists.
    std::string cppType(Kind kind, const std::string& reference) const {
        switch (kind) {
            case Kind::Int32:
                return "int32_t";
            case Kind::Int64:
                return "int64_t";
            case Kind::Bool:
                return "bool";
            case Kind::Double:
                return "double";
            case Kind::String16:
                return "::kelvo::String16";
            case Kind::String8:
                return "std::string";
            case Kind::Bytes:
                return "std::vector<uint8_t>";
            case Kind::FileDescriptor:
                return "::kelvo::UniqueFd";
            case Kind::Region:
                return "::kelvo::SharedRegion";
            case Kind::Interface:
                return qualified(target(reference), proxyName(target(reference)));
            case Kind::List:
                break;
        }
        return "";
    }

    std::string cppType(const Type& type) const {
        // A list wraps its element kind. For example, a list of int64 becomes
        // "std::vector<int64_t>".
        if (type.kind == Kind::List) {
            return "std::vector<" + cppType(type.element, type.reference) + ">";
        }
        return cppType(type.kind, type.reference);
    }

    // These four kinds are passed by value and zero-initialised with "{}" in generated locals and
    // struct fields. Every other kind is passed by const reference or handled specially.
    static bool byValue(const Type& type) {
        return type.kind == Kind::Int32 || type.kind == Kind::Int64 || type.kind == Kind::Bool ||
               type.kind == Kind::Double;
    }

    // References by value: a proxy is a reference, and calling through one is not const.
    std::string inType(const Type& type) const {
        // Examples: int32 gives "int32_t", string8 gives "const std::string&", and an interface
        // gives its proxy type by value.
        if (byValue(type) || type.kind == Kind::Interface) return cppType(type);
        return "const " + cppType(type) + "&";
    }

    std::string replyStruct(const Interface& interface, const Method& method) const {
        // For interface base "Foo" and method "read" the struct is "FooReadReply".
        return baseName(interface) + capitalized(method.name) + "Reply";
    }

    // What a method gives back: a status alone, a Result of its one value, or of its struct.
    std::string resultType(const Interface& interface, const Method& method) const {
        // With no reply values the result is "::kelvo::StatusCode"; with one it is
        // "::kelvo::Result<T>"; with more it is a Result of the method's qualified reply struct.
        if (method.out.empty()) return "::kelvo::StatusCode";
        if (method.out.size() == 1) return "::kelvo::Result<" + cppType(method.out[0].type) + ">";
        return "::kelvo::Result<" + qualified(interface, replyStruct(interface, method)) + ">";
    }

    static std::string escaped8(const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (byte >= 0x20 && byte < 0x7F && c != '?') {
                out += c;
            } else {
                char octal[5];
                // Five chars hold the backslash, three octal digits and the terminating NUL.
                std::snprintf(octal, sizeof octal, "\\%03o", byte);
                out += octal;
            }
        }
        return out + "\"";
    }

    // Produces the C++ expression for a constant or a default value, from the text the parser
    // kept.
    std::string literal(const Type& type, const Value& value) const {
        switch (type.kind) {
            case Kind::Int32:
                return "int32_t{" + value.text + "}";
            case Kind::Int64:
                // 9223372036854775808LL does not fit int64_t before the minus sign applies, so the
                // one value that needs it is spelled INT64_MIN.
                if (value.text == "-9223372036854775808") return "INT64_MIN";
                return "int64_t{" + value.text + "LL}";
            case Kind::Double:
                // Whole-number text such as "3" becomes "3.0", so the literal has type double
                // rather than int.
                return value.text.find_first_of(".e") == std::string::npos ? value.text + ".0"
                                                                           : value.text;
            case Kind::Bool:
                return value.text;
            case Kind::String8:
                // The explicit byte count keeps embedded NUL bytes that the literal's own
                // terminator would cut off.
                return "std::string(" + escaped8(value.text) + ", " +
                       std::to_string(value.text.size()) + ")";
            case Kind::String16:
                return "::kelvo::String16(" + escaped8(value.text) + ", " +
                       std::to_string(value.text.size()) + ")";
            // Kinds with no literal form (bytes, descriptors, regions, lists and interfaces)
            // become a default-constructed value.
            default:
                return cppType(type) + "()";
        }
    }

    // Defaults are emitted only when requested: the proxy's declarations ask for them, while
    // definitions and the abstract class do not, because C++ forbids repeating a default argument
    // in a definition.
    std::string parameters(const Method& method, bool defaults) const {
        std::string out;
        for (const Parameter& parameter : method.in) {
            if (!out.empty()) out += ", ";
            out += inType(parameter.type) + " " + parameter.name;
            if (defaults && parameter.defaultValue) {
                out += " = " + literal(parameter.type, *parameter.defaultValue);
            }
        }
        return out;
    }

    std::string arguments(const Method& method) const {
        std::string out;
        for (const Parameter& parameter : method.in) {
            if (!out.empty()) out += ", ";
            out += parameter.name;
        }
        return out;
    }

    // For example, a method with no reply values gives "std::function<void(const
    // ::kelvo::StatusCode&, const ::kelvo::ServiceError*)>".
    std::string callbackType(const Interface& interface, const Method& method) const {
        std::string result = resultType(interface, method);
        return "std::function<void(const " + result + "&, const ::kelvo::ServiceError*)>";
    }

    // --- The header ----------------------------------------------------------------------

    void openNamespace(std::ostream& out, const Interface& interface) const {
        // Interfaces with no C++ namespace are emitted at global scope; closeNamespace must match
        // the same test.
        if (!interface.cppNamespace().empty()) {
            out << "namespace " << interface.cppNamespace() << " {\n\n";
        }
    }
    void closeNamespace(std::ostream& out, const Interface& interface) const {
        if (!interface.cppNamespace().empty()) {
            out << "}  // namespace " << interface.cppNamespace() << "\n\n";
        }
    }

    // Order matters. Proxies and reply structs are forward-declared first because the abstract
    // classes name them. Reply structs are defined after the proxies because a field may hold a
    // proxy by value. Stubs come last because they derive from the abstract classes.
    void header(std::ostream& out, bool treeIncludes) const {
        out << "// Made by kelvo-ifc from " << stem_ << ".kvi; edit that file, not this one.\n"
            << "#pragma once\n\n";
        const char* headers[] = {"platform/ipc/IBinder.h",          "platform/ipc/Parcel.h",
                                 "platform/ipc/PendingCall.h",      "platform/ipc/SharedRegion.h",
                                 "platform/ipc/Status.h",           "platform/ipc/UniqueFd.h",
                                 "platform/ipc/host/LocalBinder.h", "platform/text/String16.h"};
        for (const char* path : headers) {
            std::string name(path);
            // In-tree builds include by repository path. Otherwise only the file name is kept
            // under <kelvo/>, so "platform/ipc/Parcel.h" becomes <kelvo/Parcel.h>.
            if (treeIncludes) {
                out << "#include \"" << name << "\"\n";
            } else {
                out << "#include <kelvo/" << name.substr(name.rfind('/') + 1) << ">\n";
            }
        }
        out << "\n#include <chrono>\n#include <cstdint>\n#include <functional>\n"
               "#include <memory>\n#include <string>\n#include <string_view>\n"
               "#include <vector>\n\n";
        for (const Interface& interface : file_.interfaces) {
            openNamespace(out, interface);
            out << "class " << proxyName(interface) << ";\n";
            for (const Method& method : interface.methods) {
                if (method.out.size() > 1)
                    out << "struct " << replyStruct(interface, method) << ";\n";
            }
            out << "\n";
            closeNamespace(out, interface);
        }
        for (const Interface& interface : file_.interfaces) abstractClass(out, interface);
        for (const Interface& interface : file_.interfaces) proxyClass(out, interface);
        for (const Interface& interface : file_.interfaces) {
            bool any = false;
            for (const Method& method : interface.methods) any = any || method.out.size() > 1;
            // An interface with no multi-value reply gets no struct section, not even an empty
            // namespace block.
            if (!any) continue;
            openNamespace(out, interface);
            for (const Method& method : interface.methods) {
                if (method.out.size() <= 1) continue;
                out << "struct " << replyStruct(interface, method) << " {\n";
                for (const Parameter& value : method.out) {
                    // Scalar fields get "{}" so they are never read uninitialised; class-type
                    // fields rely on their own constructors.
                    out << "    " << cppType(value.type) << " " << value.name
                        << (byValue(value.type) ? "{};\n" : ";\n");
                }
                out << "};\n\n";
            }
            closeNamespace(out, interface);
        }
        for (const Interface& interface : file_.interfaces) stubClass(out, interface);
    }

    void abstractClass(std::ostream& out, const Interface& interface) const {
        openNamespace(out, interface);
        // kDescription is only declared here; proxySource defines it from describe().
        out << "// " << interface.descriptor << ": what its proxy and its stub both are.\n"
            << "class " << interface.name() << " {\n  public:\n"
            << "    static constexpr char kDescriptor[] = " << escaped8(interface.descriptor)
            << ";\n"
            << "    // Its description, as the description query answers it.\n"
            << "    static const char kDescription[];\n";
        if (!interface.errors.empty()) {
            out << "    enum class Error : int32_t {\n";
            for (const ErrorDecl& error : interface.errors) {
                out << "        " << error.name << " = " << error.code << ",\n";
            }
            out << "    };\n";
        }
        for (const Constant& constant : interface.constants) {
            out << "    static constexpr ";
            // Both string kinds become char arrays of the UTF-8 bytes, so the header needs no
            // String16 constant.
            if (constant.type.kind == Kind::String8) {
                out << "char " << constant.name << "[] = " << escaped8(constant.value.text);
            } else if (constant.type.kind == Kind::String16) {
                out << "char " << constant.name << "[] = " << escaped8(constant.value.text);
            } else {
                out << cppType(constant.type) << " " << constant.name << " = "
                    << literal(constant.type, constant.value);
            }
            out << ";\n";
        }
        // The enum is unscoped inside a struct, so Codes::name converts to uint32_t for
        // transaction codes while its names stay out of the class scope.
        out << "    struct Codes {\n        enum : uint32_t {\n";
        for (const Method& method : interface.methods) {
            out << "            " << method.name << " = " << method.code << ",\n";
        }
        out << "        };\n    };\n";
        for (const Method& method : interface.methods) {
            if (method.out.size() > 1) {
                // The alias lets code refer to Interface::ReadReply instead of the longer
                // namespace-level struct name.
                out << "    using " << capitalized(method.name)
                    << "Reply = " << replyStruct(interface, method) << ";\n";
            }
        }
        out << "\n    virtual ~" << interface.name() << "() = default;\n";
        for (const Method& method : interface.methods) {
            out << "    virtual " << resultType(interface, method) << " " << method.name << "("
                << parameters(method, false) << ") = 0;\n";
        }
        out << "};\n\n";
        closeNamespace(out, interface);
    }

    void proxyClass(std::ostream& out, const Interface& interface) const {
        std::string proxy = proxyName(interface);
        openNamespace(out, interface);
        out << "// Calls an object of " << interface.descriptor
            << " through a reference to it, in this process\n"
               "// or another. A copy is cheap and any thread may call through one; the\n"
               "// reference may be null, and every call through a null one fails with\n"
               "// DEAD_OBJECT.\n"
            << "class " << proxy << " : public " << interface.name() << " {\n  public:\n"
            << "    " << proxy << "() = default;\n"
            << "    template <typename T>\n"
            << "    " << proxy << "(const ::kelvo::sp<T>& object)  // NOLINT: converts\n"
            << "        : binder_(object) {}\n"
            << "    const ::kelvo::sp<::kelvo::IBinder>& binder() const { return binder_; }\n"
            << "    explicit operator bool() const { return bool(binder_); }\n"
            << "    // How long each call waits for its reply: the platform's timeout unless\n"
            << "    // set.\n"
            << "    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }\n"
            << "    // Death notices of the object (IBinder::watchDeath).\n"
            << "    ::kelvo::Result<uint64_t> watchDeath(std::function<void()> onDeath) const;\n"
            << "    ::kelvo::StatusCode unwatchDeath(uint64_t watch) const;\n"
            << "    // The service's error of the last call on this thread that failed with\n"
            << "    // SERVICE_ERROR, through any proxy of this file.\n"
            << "    static const ::kelvo::ServiceError& lastError();\n\n";
        for (const Method& method : interface.methods) {
            // Only the proxy's overrides carry defaults, so callers get them only when they call
            // through a proxy type.
            out << "    " << resultType(interface, method) << " " << method.name << "("
                << parameters(method, true) << ") override;\n";
        }
        out << "\n    // Started without waiting; onDone (which may be null) is told the result,\n"
               "    // and the service's error when it failed with SERVICE_ERROR.\n";
        for (const Method& method : interface.methods) {
            // Oneway methods get no Async form, since no reply comes back to report.
            if (method.oneWay) continue;
            std::string rest = parameters(method, true);
            out << "    std::shared_ptr<::kelvo::PendingCall> " << method.name << "Async("
                << callbackType(interface, method) << " onDone" << (rest.empty() ? "" : ", ")
                << rest << ");\n";
        }
        // timeout_ starts at the platform's kTransactionTimeout until setTimeout changes it.
        out << "\n  private:\n"
            << "    ::kelvo::sp<::kelvo::IBinder> binder_;\n"
            << "    std::chrono::milliseconds timeout_ = ::kelvo::kTransactionTimeout;\n"
            << "};\n\n";
        closeNamespace(out, interface);
    }

    void stubClass(std::ostream& out, const Interface& interface) const {
        std::string stub = baseName(interface) + "Stub";
        openNamespace(out, interface);
        out << "// The base of an object that serves " << interface.descriptor
            << ": it derives, and\n"
               "// overrides every method. Requests are checked whole before a method runs.\n"
               "// Threads: methods run on the host's worker threads, several at once for\n"
               "// several callers, so what they share they guard.\n"
            << "class " << stub << " : public ::kelvo::LocalBinder, public " << interface.name()
            << " {\n  public:\n    " << stub << "();\n\n  protected:\n"
            << "    ::kelvo::StatusCode onTransaction(uint32_t code, const ::kelvo::Parcel& data,\n"
            << "                                      ::kelvo::Parcel& reply, uint32_t flags)"
               " override;\n";
        // raise is declared only when the interface has an Error enum for it to take.
        if (!interface.errors.empty()) {
            out << "    // For a method to return: fails the call with one of the interface's\n"
                   "    // errors, which its caller is told with message.\n"
                << "    static ::kelvo::StatusCode raise(Error error, std::string_view message);\n";
        }
        out << "};\n\n";
        closeNamespace(out, interface);
    }

    // --- The source ----------------------------------------------------------------------

    void source(std::ostream& out) const {
        // tLastError_ holds the last service error each thread's proxies saw. tRaised_ carries a
        // stub's raise() into failed_ on the same worker thread.
        out << "// Made by kelvo-ifc from " << stem_ << ".kvi; edit that file, not this one.\n"
            << "#include \"" << stem_ << ".h\"\n\n#include <cstdint>\n#include <utility>\n\n"
            << "namespace {\n\n"
            << "using ::kelvo::OK;\nusing ::kelvo::Parcel;\nusing ::kelvo::StatusCode;\n\n"
            << "[[maybe_unused]] thread_local ::kelvo::ServiceError tLastError_;\n"
            << "[[maybe_unused]] thread_local ::kelvo::ServiceError tRaised_;\n\n"
            << kScalarHelpers;
        // The proxy overloads, like the scalar ones, must precede the list templates: ordinary
        // lookup for the template's unqualified read_ and write_ calls happens where the template
        // is defined, and ADL finds nothing for int32_t and the other built-in types.
        for (const Interface& interface : file_.interfaces) {
            std::string proxy = qualified(interface, proxyName(interface));
            // read_ assigns the proxy only on success, so a failed read leaves the target
            // unchanged.
            out << "[[maybe_unused]] StatusCode write_(Parcel& p, const " << proxy
                << "& v) { return p.writeStrongBinder(v.binder()); }\n"
                << "[[maybe_unused]] StatusCode read_(const Parcel& p, " << proxy << "* v) {\n"
                << "    ::kelvo::sp<::kelvo::IBinder> object;\n"
                << "    StatusCode s = p.readStrongBinder(&object);\n"
                << "    if (s == OK) *v = object;\n    return s;\n}\n";
        }
        out << kListHelpers << "}  // namespace\n\n";
        for (const Interface& interface : file_.interfaces) {
            openNamespace(out, interface);
            proxySource(out, interface);
            stubSource(out, interface);
            closeNamespace(out, interface);
        }
    }

    // One write_ and read_ overload per non-list kind, selected by overload resolution in the
    // generated code.
    static constexpr const char* kScalarHelpers =
        R"([[maybe_unused]] StatusCode write_(Parcel& p, int32_t v) { return p.writeInt32(v); }
[[maybe_unused]] StatusCode write_(Parcel& p, int64_t v) { return p.writeInt64(v); }
[[maybe_unused]] StatusCode write_(Parcel& p, bool v) { return p.writeBool(v); }
[[maybe_unused]] StatusCode write_(Parcel& p, double v) { return p.writeDouble(v); }
[[maybe_unused]] StatusCode write_(Parcel& p, const ::kelvo::String16& v) { return p.writeString16(v); }
[[maybe_unused]] StatusCode write_(Parcel& p, const std::string& v) { return p.writeUtf8String(v); }
[[maybe_unused]] StatusCode write_(Parcel& p, const std::vector<uint8_t>& v) {
    return p.writeByteArray(v.data(), v.size());
}
[[maybe_unused]] StatusCode read_(const Parcel& p, int32_t* v) { return p.readInt32(v); }
[[maybe_unused]] StatusCode read_(const Parcel& p, int64_t* v) { return p.readInt64(v); }
[[maybe_unused]] StatusCode read_(const Parcel& p, bool* v) { return p.readBool(v); }
[[maybe_unused]] StatusCode read_(const Parcel& p, double* v) { return p.readDouble(v); }
// A string16 is never absent in an interface's values.
[[maybe_unused]] StatusCode read_(const Parcel& p, ::kelvo::String16* v) {
    bool absent = false;
    size_t at = p.dataPosition();
    StatusCode s = p.readString16(v, &absent);
    if (s == OK && absent) {
        p.setDataPosition(at);
        return ::kelvo::BAD_TYPE;
    }
    return s;
}
[[maybe_unused]] StatusCode read_(const Parcel& p, std::string* v) { return p.readUtf8String(v); }
[[maybe_unused]] StatusCode read_(const Parcel& p, std::vector<uint8_t>* v) { return p.readByteArray(v); }
// A descriptor goes as a duplicate; the caller keeps its own.
[[maybe_unused]] StatusCode write_(Parcel& p, const ::kelvo::UniqueFd& v) {
    return p.writeFileDescriptor(v.get());
}
// A region goes sealed, as SharedRegion::copyOf makes it: one still open for writing is refused
// rather than sealed behind its writer's back.
[[maybe_unused]] StatusCode write_(Parcel& p, const ::kelvo::SharedRegion& v) {
    if (!v.sealed()) return ::kelvo::BAD_VALUE;
    return p.writeRegion(const_cast<::kelvo::SharedRegion&>(v));  // sealed: nothing changes
}
[[maybe_unused]] StatusCode read_(const Parcel& p, ::kelvo::UniqueFd* v) {
    return p.readFileDescriptor(v);
}
[[maybe_unused]] StatusCode read_(const Parcel& p, ::kelvo::SharedRegion* v) { return p.readRegion(v); }
)";

    // A list's count is checked against the remaining bytes at four per value before reserve. For
    // example, with 8 bytes left a count of 3 exceeds 8 / 4 = 2 and fails, so a wrong count cannot
    // reserve more than the parcel could hold. readOr_ applies a default only when the parcel is
    // exhausted, and failed_ passes on a raised error once, clearing tRaised_.
    static constexpr const char* kListHelpers = R"(// A list: its count, an int32, then each value.
template <typename T>
StatusCode write_(Parcel& p, const std::vector<T>& v) {
    if (v.size() > static_cast<size_t>(INT32_MAX)) return ::kelvo::TOO_LARGE;
    StatusCode s = p.writeInt32(static_cast<int32_t>(v.size()));
    for (const auto& item : v) {
        if (s == OK) s = write_(p, static_cast<const T&>(item));
    }
    return s;
}
template <typename T>
StatusCode read_(const Parcel& p, std::vector<T>* v) {
    int32_t count = 0;
    StatusCode s = p.readInt32(&count);
    if (s != OK) return s;
    // Every value takes a word at least.
    if (count < 0) return ::kelvo::BAD_VALUE;
    if (static_cast<size_t>(count) > p.dataAvail() / 4) return ::kelvo::NOT_ENOUGH_DATA;
    v->clear();
    v->reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        T item{};
        if ((s = read_(p, &item)) != OK) return s;
        v->push_back(std::move(item));
    }
    return OK;
}
// A value appended to an interface after its first version: its default when the peer,
// being older, sent none.
template <typename T, typename D>
StatusCode readOr_(const Parcel& p, T* v, D&& fallback) {
    if (p.dataAvail() == 0) {
        *v = std::forward<D>(fallback);
        return OK;
    }
    return read_(p, v);
}
[[maybe_unused]] StatusCode failed_(StatusCode status, Parcel& reply) {
    if (status != ::kelvo::SERVICE_ERROR) return status;
    ::kelvo::ServiceError raised = std::exchange(tRaised_, ::kelvo::ServiceError());
    // SERVICE_ERROR that raise() did not make says nothing.
    if (raised.code == 0) return ::kelvo::FAILED_TRANSACTION;
    return reply.setServiceError(raised.code, raised.message);
}
)";

    std::string readValue(const char* parcel, const Parameter& parameter,
                          const std::string& into) const {
        // A value with a default was appended in a later version, so it is read with readOr_ and
        // an older peer's shorter parcel still decodes.
        if (parameter.defaultValue) {
            return std::string("readOr_(") + parcel + ", &" + into + ", " +
                   literal(parameter.type, *parameter.defaultValue) + ")";
        }
        return std::string("read_(") + parcel + ", &" + into + ")";
    }

    void proxySource(std::ostream& out, const Interface& interface) const {
        std::string proxy = proxyName(interface);
        // The embedded description is the same describe() text that generate() checked against
        // kMaxDescription.
        out << "const char " << interface.name()
            << "::kDescription[] = " << escaped8(describe(interface)) << ";\n\n"
            << "::kelvo::Result<uint64_t> " << proxy
            << "::watchDeath(std::function<void()> onDeath) const {\n"
            << "    if (!binder_) return {::kelvo::DEAD_OBJECT, 0};\n"
            << "    return binder_->watchDeath(std::move(onDeath));\n}\n\n"
            << "::kelvo::StatusCode " << proxy << "::unwatchDeath(uint64_t watch) const {\n"
            << "    return binder_ ? binder_->unwatchDeath(watch) : ::kelvo::BAD_VALUE;\n}\n\n"
            << "const ::kelvo::ServiceError& " << proxy
            << "::lastError() { return tLastError_; }\n\n";
        for (const Method& method : interface.methods) {
            std::string result = resultType(interface, method);
            std::string decode = "decode" + baseName(interface) + capitalized(method.name) + "_";
            // The request, shared by the waiting and the asynchronous forms.
            std::string request = "request" + baseName(interface) + capitalized(method.name) + "_";
            out << "static StatusCode " << request << "(Parcel& data_";
            for (const Parameter& parameter : method.in) {
                out << ", " << inType(parameter.type) << " " << parameter.name;
            }
            // The interface token goes first; each later write runs only while s_ is OK, so the
            // first failure stops the encoding and is returned.
            out << ") {\n    StatusCode s_ = data_.writeInterfaceToken(::kelvo::String16("
                << interface.name() << "::kDescriptor));\n";
            for (const Parameter& parameter : method.in) {
                out << "    if (s_ == OK) s_ = write_(data_, " << parameter.name << ");\n";
            }
            out << "    return s_;\n}\n\n";
            // Oneway methods read no reply, so they get no decoder.
            if (!method.oneWay) {
                out << "static " << result << " " << decode
                    << "(StatusCode status_, const Parcel& reply_) {\n";
                if (method.out.empty()) {
                    out << "    (void)reply_;\n    return status_;\n}\n\n";
                } else {
                    // result_ starts with the transport status, and reading stops at the first
                    // failing value. A single value goes into result_.value itself; several go
                    // into the struct's fields.
                    out << "    " << result << " result_{status_, {}};\n"
                        << "    if (status_ != OK) return result_;\n";
                    for (const Parameter& value : method.out) {
                        std::string into = method.out.size() == 1 ? "result_.value"
                                                                  : "result_.value." + value.name;
                        out << "    if (result_.status == OK) result_.status = "
                            << readValue("reply_", value, into) << ";\n";
                    }
                    out << "    return result_;\n}\n\n";
                }
            }
            // The waiting form returns DEAD_OBJECT for a null reference without building a
            // request, and copies the reply's service error into the thread-local only on
            // SERVICE_ERROR.
            out << result << " " << proxy << "::" << method.name << "(" << parameters(method, false)
                << ") {\n"
                << "    if (!binder_) return "
                << (method.out.empty() ? "::kelvo::DEAD_OBJECT" : "{::kelvo::DEAD_OBJECT, {}}")
                << ";\n    Parcel data_;\n    StatusCode s_ = " << request << "(data_"
                << (method.in.empty() ? "" : ", ") << arguments(method) << ");\n"
                << "    if (s_ != OK) return " << (method.out.empty() ? "s_" : "{s_, {}}") << ";\n"
                << "    Parcel reply_;\n"
                << "    s_ = binder_->sendTransactionWithin(Codes::" << method.name
                << ", data_, reply_, " << (method.oneWay ? "::kelvo::FLAG_ONE_WAY" : "0")
                << ", timeout_);\n"
                << "    if (s_ == ::kelvo::SERVICE_ERROR && reply_.serviceError() != nullptr) {\n"
                << "        tLastError_ = *reply_.serviceError();\n    }\n";
            // A oneway call returns only the send status; no reply is decoded.
            if (method.oneWay) {
                out << "    return s_;\n}\n\n";
                continue;
            }
            out << "    return " << decode << "(s_, reply_);\n}\n\n";
            // A null reference or a failed request completes a new PendingCall at once and calls
            // onDone_ on the calling thread before returning, with a decode of an empty parcel and
            // no service error.
            std::string rest = parameters(method, false);
            out << "std::shared_ptr<::kelvo::PendingCall> " << proxy << "::" << method.name
                << "Async(" << callbackType(interface, method) << " onDone_"
                << (rest.empty() ? "" : ", ") << rest << ") {\n"
                << "    Parcel data_;\n    StatusCode s_ = binder_ ? " << request << "(data_"
                << (method.in.empty() ? "" : ", ") << arguments(method)
                << ") : ::kelvo::DEAD_OBJECT;\n"
                << "    if (s_ != OK) {\n"
                << "        auto call_ = std::make_shared<::kelvo::PendingCall>();\n"
                << "        call_->complete(s_, Parcel());\n"
                << "        if (onDone_) onDone_(" << decode << "(s_, Parcel()), nullptr);\n"
                << "        return call_;\n    }\n"
                << "    ::kelvo::ReplyCallback done_;\n"
                << "    if (onDone_) {\n"
                << "        done_ = [callback_ = std::move(onDone_)](StatusCode status_, Parcel& "
                   "reply_) {\n"
                << "            callback_(" << decode
                << "(status_, reply_), reply_.serviceError());\n"
                << "        };\n    }\n"
                << "    return binder_->startTransaction(Codes::" << method.name
                << ", data_, 0, timeout_, std::move(done_));\n}\n\n";
        }
    }

    void stubSource(std::ostream& out, const Interface& interface) const {
        std::string stub = baseName(interface) + "Stub";
        // The constructor passes the descriptor to LocalBinder and registers the same description
        // text the proxies embed.
        out << stub << "::" << stub << "() : LocalBinder(::kelvo::String16(kDescriptor)) {\n"
            << "    setInterfaceDescription(kDescription);\n}\n\n";
        if (!interface.errors.empty()) {
            out << "::kelvo::StatusCode " << stub
                << "::raise(Error error, std::string_view message) {\n"
                << "    tRaised_ = {static_cast<int32_t>(error), std::string(message)};\n"
                << "    return ::kelvo::SERVICE_ERROR;\n}\n\n";
        }
        // The interface token is checked before any parameter is read; a token from another
        // interface gets BAD_VALUE.
        out << "::kelvo::StatusCode " << stub
            << "::onTransaction(uint32_t code_, const Parcel& data_, Parcel& reply_,\n"
            << "                                      uint32_t flags_) {\n"
            << "    (void)flags_;\n"
            << "    ::kelvo::String16 token_;\n"
            << "    if (StatusCode s_ = data_.readInterfaceToken(&token_); s_ != OK) return s_;\n"
            << "    if (!(token_ == descriptor())) return ::kelvo::BAD_VALUE;\n"
            << "    StatusCode s_ = OK;\n"
            << "    switch (code_) {\n";
        for (const Method& method : interface.methods) {
            out << "        case Codes::" << method.name << ": {\n";
            // Parameters are read in declared order, and appended ones fall back to their
            // defaults; the first failed read is returned as the call's status.
            for (const Parameter& parameter : method.in) {
                out << "            " << cppType(parameter.type) << " " << parameter.name
                    << (byValue(parameter.type) ? "{};\n" : ";\n")
                    << "            if ((s_ = " << readValue("data_", parameter, parameter.name)
                    << ") != OK) return s_;\n";
            }
            // Clearing tRaised_ first means a raise left over from an earlier call on this worker
            // thread cannot be attached to this one.
            out << "            tRaised_ = ::kelvo::ServiceError();\n";
            if (method.out.empty()) {
                out << "            s_ = " << method.name << "(" << arguments(method) << ");\n"
                    << "            return s_ == OK ? OK : failed_(s_, reply_);\n        }\n";
                continue;
            }
            out << "            auto result_ = " << method.name << "(" << arguments(method)
                << ");\n"
                << "            if (result_.status != OK) return failed_(result_.status, "
                   "reply_);\n";
            // Reply values are written in declared order; a failed write abandons the reply with
            // that status.
            for (const Parameter& value : method.out) {
                std::string from =
                    method.out.size() == 1 ? "result_.value" : "result_.value." + value.name;
                out << "            if ((s_ = write_(reply_, " << from << ")) != OK) return s_;\n";
            }
            out << "            return OK;\n        }\n";
        }
        // Codes the interface does not declare get UNKNOWN_CODE.
        out << "        default:\n            return ::kelvo::UNKNOWN_CODE;\n    }\n}\n\n";
    }

  private:
    const File& file_;
    std::string stem_;
};

// The stream's state is checked after close, so failures while writing or flushing both count. The
// error uses the file:1:1 form of the other diagnostics.
bool writeFile(const std::string& path, const std::string& text, std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        *error = path + ":1:1: cannot write the file";
        return false;
    }
    return true;
}

}  // namespace

bool generate(const std::string& path, const File& file, const GenerateOptions& options,
              std::string* error) {
    // Every interface is checked before anything is written, so one whose description exceeds
    // kMaxDescription (64 × 1024 = 65536 bytes) leaves no output files at all.
    for (const Interface& interface : file.interfaces) {
        if (describe(interface).size() > kMaxDescription) {
            *error = path + ":" + std::to_string(interface.at.line) + ":" +
                     std::to_string(interface.at.column) + ": interface " + interface.descriptor +
                     " is too large to describe itself (64 KiB)";
            return false;
        }
    }
    // Keeps the file name after the last "/" and drops a ".kvi" suffix, so "dir/foo.kvi" becomes
    // "foo". A name that is just ".kvi" is kept as it is, since its size is not above 4.
    std::string stem = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".kvi") == 0) {
        stem.resize(stem.size() - 4);
    }
    Generator generator(file, stem);
    std::ostringstream header;
    generator.header(header, options.treeIncludes);
    std::ostringstream source;
    generator.source(source);
    // The header is written first; if it fails, && skips the source, and error names the header.
    std::string base = options.outputDirectory + "/" + stem;
    return writeFile(base + ".h", header.str(), error) &&
           writeFile(base + ".cpp", source.str(), error);
}

}  // namespace kelvo::ifc
