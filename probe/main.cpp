// kelvo-probe: shows what a service's interface offers, from the description its service
// carries, and calls its methods by name with arguments read by their declared types
// (man/kelvo-probe.1).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline/CommandLine.h"
#include "ifc/Parser.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/SharedRegion.h"
#include "platform/ipc/UniqueFd.h"
#include "platform/text/Unicode.h"

namespace {

using kelvo::OK;
using kelvo::Parcel;
using kelvo::Result;
using kelvo::SharedRegion;
using kelvo::StatusCode;
using kelvo::statusToString;
using kelvo::String16;
using kelvo::UniqueFd;
namespace ifc = kelvo::ifc;

// main prints the usage text on standard error when the command is neither form it accepts.
const kelvo::Program kProgram{
    "kelvo-probe",
    "usage: kelvo-probe introspect SERVICE\n"
    "       kelvo-probe call SERVICE METHOD [ARGUMENT...]\n"
    "       kelvo-probe --help | --version\n"
    "Shows the methods, parameters and errors of a service's interface, or calls a method by\n"
    "name. An argument is read as its parameter's type: a number, true or false, any text for\n"
    "a string, hexadecimal digits for bytes, null for an interface, and for a list its count\n"
    "and then as many values. Parameters with defaults may be left out at the end.\n"};

// Exit statuses, as kelvo's: 10 a wrong command line, 20 no service manager.
constexpr int kFailed = 1;
constexpr int kUsage = 10;
constexpr int kNoServiceManager = 20;

// Prefixes the program name on standard error and returns status, so a caller can end with return
// complain(...).
int complain(int status, const std::string& message) {
    std::fprintf(stderr, "kelvo-probe: %s\n", message.c_str());
    return status;
}

std::string display(const std::string& utf8) {
    String16 text(utf8.data(), utf8.size());
    return kelvo::utf8ForDisplay(text.data(), text.size());
}

std::string quoted(const std::string& utf8) {
    std::string out = "\"";
    for (char c : display(utf8)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// --- Asking the service ------------------------------------------------------------------

struct Described {
    // The descriptor the service answered, in UTF-8.
    std::string descriptor;
    // True only when the description parsed to a single interface carrying this same descriptor;
    // interface is meaningful only then.
    bool hasDescription = false;
    ifc::Interface interface;
};

// Both queries are short: the descriptor query's deadline bounds each, as kelvo's does.
StatusCode describeService(const kelvo::sp<kelvo::IBinder>& service, Described* out) {
    Parcel reply;
    // Any failure of the first query, or of reading its string, ends the description with that
    // status.
    StatusCode status = service->sendTransactionWithin(kelvo::DESCRIPTOR_QUERY_CODE, Parcel(),
                                                       reply, 0, kelvo::kDescriptorQueryTimeout);
    String16 descriptor;
    if (status == OK) status = reply.readString16(&descriptor);
    if (status != OK) return status;
    out->descriptor = kelvo::utf8FromUtf16(descriptor.data(), descriptor.size());
    // The reply is reused for the second query, so it is emptied first.
    reply.clear();
    std::string text;
    status = service->sendTransactionWithin(kelvo::DESCRIPTION_QUERY_CODE, Parcel(), reply, 0,
                                            kelvo::kDescriptorQueryTimeout);
    // A service that does not answer in time is not taken for one without a description.
    if (status == kelvo::TIMED_OUT || status == kelvo::HOST_BUSY || status == kelvo::DEAD_OBJECT) {
        // These statuses reach main as a failure, so a slow or dead service is reported and not
        // shown as one without a description.
        return status;
    }
    // An old host answers what it answers an unknown code: no description either.
    if (status != OK || reply.readUtf8String(&text) != OK || reply.dataAvail() != 0 ||
        text == "none") {
        // Any other failure, trailing bytes, or the text "none" leaves hasDescription false and
        // still counts as success.
        return OK;
    }
    ifc::File file;
    std::string error;
    // A description that does not parse, holds other than one interface, or names another
    // descriptor is treated as no description at all.
    if (ifc::parse("description", text, &file, &error, {true}) && file.interfaces.size() == 1 &&
        file.interfaces[0].descriptor == out->descriptor) {
        out->interface = file.interfaces[0];
        out->hasDescription = true;
    }
    return OK;
}

// --- Arguments -----------------------------------------------------------------------------

// The bytes of the file at path (1 byte to SharedRegion::kMaxBytes), or what is wrong.
std::vector<uint8_t> readWholeFile(const char* path, std::string* wrong) {
    // On failure the bytes read so far come back with *wrong set, so callers test wrong and not
    // emptiness.
    std::vector<uint8_t> bytes;
    UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
        *wrong = std::string("not a file to read (") + std::strerror(errno) + ")";
        return bytes;
    }
    // Read 64 KiB at a time into a stack buffer.
    uint8_t chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        // A read cut short by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *wrong = std::string("not a file to read (") + std::strerror(errno) + ")";
            return bytes;
        }
        if (n == 0) break;
        // Checked before appending, so the vector never exceeds kMaxBytes; a file of exactly
        // kMaxBytes is accepted.
        if (bytes.size() + static_cast<size_t>(n) > SharedRegion::kMaxBytes) {
            *wrong = "larger than a region holds";
            return bytes;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (bytes.empty()) *wrong = "an empty file, and a region holds a byte at least";
    return bytes;
}

// Base 0 takes "0x10" as 16 and "010" as 8; fails on no digits, trailing text, overflow (errno
// set) or a value outside [low, high].
bool readInteger(const char* word, int64_t low, int64_t high, int64_t* value) {
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(word, &end, 0);
    if (errno != 0 || end == word || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

// Writes the value of kind read from words[*at], or says what is wrong with it.
std::string writeScalar(ifc::Kind kind, char** words, int count, int* at, Parcel* data) {
    // *at moves past the word even when it is rejected; callers stop at the first complaint.
    if (*at >= count) return "missing";
    const char* word = words[(*at)++];
    int64_t number = 0;
    switch (kind) {
        case ifc::Kind::Int32:
            // "-2147483649" parses but fails the range check.
            if (!readInteger(word, INT32_MIN, INT32_MAX, &number)) return "not an int32";
            data->writeInt32(static_cast<int32_t>(number));
            return "";
        case ifc::Kind::Int64:
            // At the int64 bounds strtoll clamps and sets errno, so overflow is caught by the
            // errno test.
            if (!readInteger(word, INT64_MIN, INT64_MAX, &number)) return "not an int64";
            data->writeInt64(number);
            return "";
        case ifc::Kind::Bool:
            // Only the exact lowercase words are accepted.
            if (std::strcmp(word, "true") != 0 && std::strcmp(word, "false") != 0) {
                return "not true or false";
            }
            data->writeBool(std::strcmp(word, "true") == 0);
            return "";
        case ifc::Kind::Double: {
            char* end = nullptr;
            errno = 0;
            // strtod accepts forms such as 1e3, inf and nan; an out-of-range value that sets errno
            // is refused.
            double value = std::strtod(word, &end);
            if (errno != 0 || end == word || *end != '\0') return "not a number";
            data->writeDouble(value);
            return "";
        }
        case ifc::Kind::String16:
            // Unlike String8 just below, bytes that are not UTF-8 are not refused here; the
            // constructor turns each into U+FFFD.
            data->writeString16(String16(word));
            return "";
        case ifc::Kind::String8:
            if (data->writeUtf8String(word) != OK) return "not UTF-8";
            return "";
        case ifc::Kind::Bytes: {
            std::vector<uint8_t> bytes;
            size_t length = std::strlen(word);
            // Two digits per byte: "0aFF" gives 0x0A and 0xFF. The first character is checked
            // because strtoul would otherwise skip a space or take a sign.
            for (size_t i = 0; i + 1 < length; i += 2) {
                char pair[3] = {word[i], word[i + 1], '\0'};
                char* end = nullptr;
                unsigned long byte = std::strtoul(pair, &end, 16);
                if (*end != '\0' || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') {
                    return "not hexadecimal bytes";
                }
                bytes.push_back(static_cast<uint8_t>(byte));
            }
            // An odd trailing digit is never parsed in the loop, so the length is checked here; an
            // empty word sends an empty array.
            if (length % 2 != 0) return "not hexadecimal bytes";
            data->writeByteArray(bytes.data(), bytes.size());
            return "";
        }
        case ifc::Kind::FileDescriptor: {
            // A file of the caller's, opened for reading: the service gets a duplicate.
            UniqueFd file(::open(word, O_RDONLY | O_CLOEXEC | O_NOCTTY));
            // The open failure is reported with the system's reason.
            if (!file.valid())
                return std::string("not a file to read (") + std::strerror(errno) + ")";
            // The local descriptor is closed when file goes out of scope at the return.
            data->writeFileDescriptor(file.get());
            return "";
        }
        case ifc::Kind::Region: {
            // The bytes of a file, sent as a sealed region.
            std::string wrong;
            std::vector<uint8_t> bytes = readWholeFile(word, &wrong);
            if (!wrong.empty()) return wrong;
            // A region is built from the file's bytes; failure is reported with its status name.
            Result<SharedRegion> region = SharedRegion::copyOf(bytes.data(), bytes.size());
            if (!region.ok())
                return std::string("not made a region (") + statusToString(region.status) + ")";
            data->writeRegion(region.value);
            return "";
        }
        case ifc::Kind::Interface:
            // Only null can be given from the command line.
            if (std::strcmp(word, "null") != 0) return "not null (the only reference from here)";
            data->writeStrongBinder(nullptr);
            return "";
        case ifc::Kind::List:
            // A list can only reach here as a list's element type, which is refused as of no type.
            break;
    }
    return "of no type";
}

// A list is its count followed by that many elements: for a list of int32, the words "3 7 8 9"
// write 3, then 7, 8 and 9; a bad second element reports "value 2 not an int32".
std::string writeValue(const ifc::Type& type, char** words, int count, int* at, Parcel* data) {
    if (type.kind != ifc::Kind::List) return writeScalar(type.kind, words, count, at, data);
    if (*at >= count) return "missing";
    int64_t items = 0;
    // The count is written before any element, so a later failure leaves data incomplete; call
    // then stops without sending.
    if (!readInteger(words[(*at)++], 0, INT32_MAX, &items)) return "not a count of values";
    data->writeInt32(static_cast<int32_t>(items));
    for (int64_t i = 0; i < items; ++i) {
        std::string wrong = writeScalar(type.element, words, count, at, data);
        if (!wrong.empty()) return "value " + std::to_string(i + 1) + " " + wrong;
    }
    return "";
}

// --- The reply -----------------------------------------------------------------------------

StatusCode printScalar(ifc::Kind kind, const Parcel& reply, std::string* out) {
    // Appends text to *out only when the read succeeds, and returns the read's status either way.
    StatusCode status = OK;
    switch (kind) {
        case ifc::Kind::Int32: {
            int32_t value = 0;
            if ((status = reply.readInt32(&value)) == OK) *out += std::to_string(value);
            return status;
        }
        case ifc::Kind::Int64: {
            int64_t value = 0;
            if ((status = reply.readInt64(&value)) == OK) *out += std::to_string(value);
            return status;
        }
        case ifc::Kind::Bool: {
            bool value = false;
            if ((status = reply.readBool(&value)) == OK) *out += value ? "true" : "false";
            return status;
        }
        case ifc::Kind::Double: {
            double value = 0;
            if ((status = reply.readDouble(&value)) == OK) {
                char text[32];
                // Seventeen significant digits are enough for any double to read back as the same
                // value.
                std::snprintf(text, sizeof text, "%.17g", value);
                *out += text;
            }
            return status;
        }
        case ifc::Kind::String16: {
            String16 value;
            bool absent = false;
            // An absent string prints as (absent), distinct from an empty one, which prints as "".
            if ((status = reply.readString16(&value, &absent)) == OK) {
                *out +=
                    absent ? "(absent)" : quoted(kelvo::utf8FromUtf16(value.data(), value.size()));
            }
            return status;
        }
        case ifc::Kind::String8: {
            std::string value;
            if ((status = reply.readUtf8String(&value)) == OK) *out += quoted(value);
            return status;
        }
        case ifc::Kind::Bytes: {
            std::vector<uint8_t> value;
            if ((status = reply.readByteArray(&value)) == OK) {
                // Empty bytes print as "" so they show; otherwise lowercase hex such as 0aff, the
                // form writeScalar accepts.
                if (value.empty()) *out += "\"\"";
                for (uint8_t byte : value) {
                    char hex[3];
                    std::snprintf(hex, sizeof hex, "%02x", byte);
                    *out += hex;
                }
            }
            return status;
        }
        case ifc::Kind::FileDescriptor: {
            // Shown as what it is; never read, and closed with the reply.
            UniqueFd file;
            if ((status = reply.readFileDescriptor(&file)) == OK) *out += "file descriptor";
            return status;
        }
        case ifc::Kind::Region: {
            SharedRegion region;
            if ((status = reply.readRegion(&region)) == OK) {
                *out += "region of " + std::to_string(region.size()) + " bytes";
            }
            return status;
        }
        case ifc::Kind::Interface: {
            kelvo::sp<kelvo::IBinder> object;
            if ((status = reply.readStrongBinder(&object)) == OK)
                *out += object ? "object" : "null";
            return status;
        }
        case ifc::Kind::List:
            break;
    }
    // A list as an element type cannot be read here.
    return kelvo::BAD_TYPE;
}

// Prints a list as its elements between brackets, such as [1, 2, 3]; the closing bracket is added
// even when a read fails.
StatusCode printValue(const ifc::Type& type, const Parcel& reply, std::string* out) {
    if (type.kind != ifc::Kind::List) return printScalar(type.kind, reply, out);
    int32_t count = 0;
    StatusCode status = reply.readInt32(&count);
    // A negative count is refused before any element is read.
    if (status == OK && count < 0) status = kelvo::BAD_VALUE;
    *out += "[";
    for (int32_t i = 0; status == OK && i < count; ++i) {
        if (i > 0) *out += ", ";
        status = printScalar(type.element, reply, out);
    }
    *out += "]";
    return status;
}

// --- Commands ------------------------------------------------------------------------------

int introspect(const std::string& name, const Described& described) {
    // Both the name from the command line and the descriptor from the service pass through
    // display.
    std::printf("Service %s: %s\n", display(name).c_str(), display(described.descriptor).c_str());
    if (!described.hasDescription) {
        std::printf("  no description (a service written by hand, or of an older kelvo)\n");
        return 0;
    }
    const ifc::Interface& interface = described.interface;
    // Errors are listed before methods, as name and code.
    for (const ifc::ErrorDecl& error : interface.errors) {
        std::printf("  error %s = %d\n", error.name.c_str(), error.code);
    }
    for (const ifc::Method& method : interface.methods) {
        // Formats parameters as type, name and, if declared, " = " and the default; string
        // defaults are quoted, other defaults shown as written.
        auto list = [](const std::vector<ifc::Parameter>& parameters) {
            std::string text;
            for (const ifc::Parameter& parameter : parameters) {
                if (!text.empty()) text += ", ";
                text += ifc::typeName(parameter.type) + " " + parameter.name;
                if (parameter.defaultValue) {
                    bool string = parameter.type.kind == ifc::Kind::String8 ||
                                  parameter.type.kind == ifc::Kind::String16;
                    text += " = " + (string ? quoted(parameter.defaultValue->text)
                                            : parameter.defaultValue->text);
                }
            }
            return text;
        };
        // One line per method: an oneway prefix, in-parameters, then " -> (...)" only when there
        // are out-parameters, then the code.
        std::printf("  %s%s(%s)", method.oneWay ? "oneway " : "", method.name.c_str(),
                    list(method.in).c_str());
        if (!method.out.empty()) std::printf(" -> (%s)", list(method.out).c_str());
        std::printf("  [code %u]\n", method.code);
    }
    return 0;
}

int call(const std::string& name, const kelvo::sp<kelvo::IBinder>& service,
         const Described& described, const char* methodName, char** words, int count) {
    // Without a description there are no parameter types to read the arguments by.
    if (!described.hasDescription) {
        return complain(
            kFailed, "service " + display(name) + " has no description: call it with kelvo call");
    }
    const ifc::Method* method = described.interface.method(methodName);
    if (method == nullptr) {
        // Exit 10, as a wrong command line.
        return complain(kUsage, described.descriptor + " has no method " + display(methodName));
    }
    Parcel data;
    // The interface token carries the descriptor the service itself answered.
    data.writeInterfaceToken(String16(described.descriptor.c_str()));
    int at = 0;
    for (const ifc::Parameter& parameter : method->in) {
        // Once the words run out, the first parameter with a default ends the arguments: it and
        // every parameter after it are left out of data.
        if (at == count && parameter.defaultValue) break;
        std::string wrong = writeValue(parameter.type, words, count, &at, &data);
        if (!wrong.empty()) {
            return complain(kUsage, "argument " + parameter.name + " (" +
                                        ifc::typeName(parameter.type) + "): " + wrong);
        }
    }
    // Words left after the last parameter are refused.
    if (at < count) return complain(kUsage, "too many arguments for " + method->name);
    // Picks up a failure that data recorded while the arguments were written.
    if (data.error() != OK) {
        return complain(kUsage, std::string("arguments: ") + kelvo::statusToString(data.error()));
    }
    Parcel reply;
    // A oneway method is sent with FLAG_ONE_WAY; both kinds use kTransactionTimeout.
    StatusCode status = service->sendTransactionWithin(method->code, data, reply,
                                                       method->oneWay ? kelvo::FLAG_ONE_WAY : 0,
                                                       kelvo::kTransactionTimeout);
    // A service error's code is named from the declared errors: a code 3 declared as X reads "X
    // (3)", an undeclared one just "3".
    if (status == kelvo::SERVICE_ERROR && reply.serviceError() != nullptr) {
        const kelvo::ServiceError& error = *reply.serviceError();
        std::string errorName = std::to_string(error.code);
        for (const ifc::ErrorDecl& known : described.interface.errors) {
            // Should two declarations share a code, the last one's name is used.
            if (known.code == error.code) errorName = known.name + " (" + errorName + ")";
        }
        return complain(kFailed,
                        method->name + " failed with " + errorName + ": " + display(error.message));
    }
    // Any other failure shows both the status name and its number.
    if (status != OK) {
        return complain(kFailed, method->name + " failed: " + kelvo::statusToString(status) +
                                     " (status " + std::to_string(status) + ")");
    }
    if (method->out.empty()) {
        // A oneway call prints sent; any other call without out-parameters prints done.
        std::printf("%s\n", method->oneWay ? "sent" : "done");
        return 0;
    }
    // Output is collected first, so nothing is printed when a later value fails to read.
    std::string printed;
    for (const ifc::Parameter& value : method->out) {
        std::string text;
        // An older service may leave out the values appended with defaults.
        if (reply.dataAvail() == 0 && value.defaultValue) {
            text = value.defaultValue->text + " (default)";
        } else if (StatusCode read = printValue(value.type, reply, &text); read != OK) {
            return complain(kFailed, "the reply's " + value.name + " is not " +
                                         ifc::typeName(value.type) + ": " +
                                         kelvo::statusToString(read));
        }
        // One "name = value" line per out-parameter.
        printed += value.name + " = " + text + "\n";
    }
    std::fputs(printed.c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-negative exitStatus means the scan already finished the run; its 1 becomes kUsage
    // (10).
    kelvo::ScanResult scanned = kelvo::scanCommandLine(kProgram, {}, argc, argv, nullptr, true);
    if (scanned.exitStatus >= 0) return scanned.exitStatus == 1 ? kUsage : scanned.exitStatus;
    int at = scanned.command;
    // at indexes the command word; with none, the empty string matches neither command.
    const char* command = at < argc ? argv[at] : "";
    // introspect takes exactly SERVICE; call takes SERVICE, METHOD and any number of arguments.
    bool introspecting = std::strcmp(command, "introspect") == 0 && argc - at == 2;
    bool calling = std::strcmp(command, "call") == 0 && argc - at >= 3;
    if (!introspecting && !calling) {
        std::fputs(kProgram.usage, stderr);
        return kUsage;
    }
    const std::string name = argv[at + 1];
    kelvo::sp<kelvo::ServiceManager> manager = kelvo::defaultServiceManager();
    if (manager == nullptr) return complain(kNoServiceManager, "no service manager");
    kelvo::sp<kelvo::IBinder> service;
    // A failed look-up exits 20, as no service manager; a successful look-up with no service exits
    // 1.
    if (StatusCode status = manager->lookUpService(String16(name.c_str()), &service);
        status != OK) {
        return complain(kNoServiceManager,
                        std::string("lost the service manager: ") + kelvo::statusToString(status));
    }
    if (service == nullptr) return complain(kFailed, "no service named " + display(name));
    Described described;
    // Both commands need the description, so it is asked before choosing between them.
    if (StatusCode status = describeService(service, &described); status != OK) {
        return complain(kFailed, "service " + display(name) +
                                     " did not say what it is: " + kelvo::statusToString(status));
    }
    if (introspecting) return introspect(name, described);
    // The words after METHOD are the arguments, argc - at - 3 of them.
    return call(name, service, described, argv[at + 2], argv + at + 3, argc - at - 3);
}
