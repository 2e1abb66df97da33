// The human-readable rendering of a parcel: a line per value, as its type table records it or
// as its bytes suggest.
#include <fcntl.h>
#include <sys/stat.h>

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ipc/ByteOrder.h"
#include "platform/ipc/ParcelFormat.h"
#include "platform/ipc/ParcelImpl.h"
#include "platform/text/Unicode.h"

namespace kelvo {

namespace {

constexpr int kWordsPerLine = 4;

void printLine(TextOutput& out, const uint8_t* base, size_t offset, size_t size,
               const std::string& meaning) {
    for (size_t done = 0; done < size || done == 0; done += 4 * kWordsPerLine) {
        char head[16];
        std::snprintf(head, sizeof head, "\n  %04zx:", offset + done);
        std::string line = head;
        size_t end = std::min(size, done + 4 * kWordsPerLine);
        for (size_t at = done; at < end; at += 4) {
            char word[16];
            const uint8_t* b = base + offset + at;
            std::snprintf(word, sizeof word, " %02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
            line += word;
        }
        if (done == 0) {
            line.append(static_cast<size_t>(kWordsPerLine) * 9 - (end - done) / 4 * 9 + 2, ' ');
            line += meaning;
        }
        out.write(line.data(), line.size());
        if (size == 0) break;
    }
}

// The text in double quotes, with '\' and '"' escaped and every code point that acts on the
// display (controls, separators, bidirectional and other invisible format characters) written
// as \uXXXX escapes of its units.
std::string quoted(const std::u16string& units) {
    std::string text(1, '"');
    size_t runStart = 0;
    auto flushRun = [&](size_t end) {
        if (end > runStart) text += utf8FromUtf16(units.data() + runStart, end - runStart);
    };
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        size_t width = 1;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            width = 2;
        }
        if (!actsOnDisplay(cp) && cp != u'\\' && cp != u'"') {
            i += width - 1;
            continue;
        }
        flushRun(i);
        runStart = i + width;
        if (cp == u'\\' || cp == u'"') {
            text.push_back('\\');
            text.push_back(static_cast<char>(cp));
            continue;
        }
        text += utf8ForDisplay(units.data() + i, width);
        i += width - 1;
    }
    flushRun(units.size());
    text.push_back('"');
    return text;
}

// A String16 at offset that reads as text: at least one unit, no zero unit, at least one unit
// that shows as itself, a terminator and zero padding. Returns its wire size, or 0.
size_t printableString16(const uint8_t* base, size_t offset, size_t limit, std::string* text) {
    if (limit - offset < 8) return 0;
    uint32_t length = loadWord(base + offset);
    if (length == 0 || length > (limit - offset) / 2) return 0;
    size_t wireSize = string16WireSize(length);
    if (wireSize > limit - offset) return 0;
    const uint8_t* units = base + offset + 4;
    std::u16string decoded;
    bool showsText = false;
    for (size_t i = 0; i < length; ++i) {
        auto unit = static_cast<char16_t>(units[2 * i] | units[2 * i + 1] << 8);
        if (unit == 0) return 0;
        showsText = showsText || !actsOnDisplay(unit);
        decoded.push_back(unit);
    }
    if (!showsText) return 0;
    for (size_t i = 2 * length; i < wireSize - 4; ++i) {
        if (units[i] != 0) return 0;
    }
    *text = quoted(decoded);
    return wireSize;
}

// What kind of file a descriptor is, from fstat alone: nothing is ever read from it.
const char* fileKind(int fd) {
    struct stat status {};
    if (fd < 0) return "handed over";
    if (::fstat(fd, &status) != 0) return "unknown kind";
    switch (status.st_mode & S_IFMT) {
        case S_IFIFO:
            return "pipe";
        case S_IFSOCK:
            return "socket";
        case S_IFREG:
            return "file";
        case S_IFDIR:
            return "directory";
        case S_IFCHR:
            return "character device";
        case S_IFBLK:
            return "block device";
        default:
            return "unknown kind";
    }
}

std::string describeDescriptor(const uint8_t* record, const ParcelDescriptors& descriptors) {
    uint32_t index = loadWord(record + 8);
    int fd = index < descriptors.fds.size() ? descriptors.fds[index].get() : -1;
    char text[96];
    if (loadWord(record + 4) == kDescriptorObject) {
        std::snprintf(text, sizeof text, "file descriptor, %s", fileKind(fd));
        return text;
    }
    uint64_t size = loadDoubleWord(record + 12);
    int seals = fd < 0 ? -1 : ::fcntl(fd, F_GET_SEALS);
    constexpr int kAll = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    std::snprintf(text, sizeof text, "region, %" PRIu64 " byte%s, %s", size, size == 1 ? "" : "s",
                  fd < 0                                 ? "handed over"
                  : seals >= 0 && (seals & kAll) == kAll ? "sealed"
                                                         : "not sealed");
    return text;
}

std::string describeObject(const uint8_t* record, const ParcelDescriptors& descriptors) {
    if (loadWord(record + 4) >= kDescriptorObject) return describeDescriptor(record, descriptors);
    if (loadWord(record + 4) == kNullObject) return "null object reference";
    char text[48];
    std::snprintf(text, sizeof text, "object reference #%u", loadWord(record + 16));
    return text;
}

std::string quotedString16(const uint8_t* at) {
    auto units = static_cast<size_t>(loadWord(at));
    std::u16string decoded(units, u'\0');
    for (size_t i = 0; i < units; ++i) {
        decoded[i] = static_cast<char16_t>(at[4 + 2 * i] | at[5 + 2 * i] << 8);
    }
    return quoted(decoded);
}

// Whether 15 significant digits read back as the same double, so that it can be shown with them
// rather than with the 17 that always do. The 15 digits make an integer m below 2^53, and
// m * 10^e for |e| at most 22 is rounded once, as a reader of the text rounds it.
bool fifteenDigitsSuffice(double value) {
    static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (!std::isfinite(value)) return true;
    char text[32];
    std::snprintf(text, sizeof text, "%.14e", std::fabs(value));  // d.dddddddddddddde+XX
    int64_t digits = 0;
    const char* at = text;
    for (; *at != 'e'; ++at) {
        if (*at != '.') digits = digits * 10 + (*at - '0');
    }
    int exponent = std::atoi(at + 1) - 14;
    if (exponent < -22 || exponent > 22) return false;
    double back = static_cast<double>(digits);
    back = exponent < 0 ? back / kPowersOfTen[-exponent] : back * kPowersOfTen[exponent];
    return back == std::fabs(value);
}

// What a well-formed value of the recorded type is, for the end of its first line.
std::string describe(const uint8_t* at, uint8_t type, const ParcelDescriptors& descriptors) {
    char text[64];
    switch (type) {
        case kTypeInt32:
            std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(loadWord(at)));
            return text;
        case kTypeString16:
            return loadWord(at) == 0xFFFFFFFF ? "absent string" : quotedString16(at);
        case kTypeObject:
        case kTypeDescriptor:
        case kTypeRegion:
            return describeObject(at, descriptors);
        case kTypeInt64:
            std::snprintf(text, sizeof text, "int64 %" PRId64,
                          static_cast<int64_t>(loadDoubleWord(at)));
            return text;
        case kTypeBool:
            return loadWord(at) != 0 ? "bool true" : "bool false";
        case kTypeDouble: {
            auto value = std::bit_cast<double>(loadDoubleWord(at));
            std::snprintf(text, sizeof text, "double %.*g", fifteenDigitsSuffice(value) ? 15 : 17,
                          value);
            return text;
        }
        case kTypeByteArray: {
            uint32_t size = loadWord(at);
            std::snprintf(text, sizeof text, "byte array, %u byte%s", size, size == 1 ? "" : "s");
            return text;
        }
        case kTypeUtf8: {
            String16 units(reinterpret_cast<const char*>(at + 4), loadWord(at));
            return "utf8 " + quoted(std::u16string(units.data(), units.size()));
        }
        default:
            return std::string();
    }
}

}  // namespace

void Parcel::Impl::print(TextOutput& out) const {
    if (bytes_.empty()) {
        out << "Parcel(empty)";
        return;
    }
    char head[64];
    std::snprintf(head, sizeof head, "Parcel(%zu bytes", bytes_.size());
    out << head;
    const size_t descriptors = descriptors_.fds.size();
    const size_t references = objects_.size() - descriptors;
    if (references > 0) {
        std::snprintf(head, sizeof head, ", %zu object reference%s", references,
                      references == 1 ? "" : "s");
        out << head;
    }
    if (descriptors > 0) {
        std::snprintf(head, sizeof head, ", %zu descriptor%s", descriptors,
                      descriptors == 1 ? "" : "s");
        out << head;
    }
    out << (inferred_ ? ", types inferred)" : ")");
    if (inferred_) {
        printInferred(out);
    } else {
        printTyped(out);
    }
}

void Parcel::Impl::printTyped(TextOutput& out) const {
    const uint8_t* base = bytes_.data();
    size_t offset = 0;
    for (uint8_t entry : types_) {
        uint8_t type = typeOf(entry);
        for (size_t value = 0; value < runOf(entry); ++value) {
            size_t size = valueSize(offset, type);
            if (size == 0) return;  // never: a table is checked whole when it is received
            if (type == kTypeToken) {
                printLine(out, base, offset, 4, "interface token");
                printLine(out, base, offset + 4, size - 4, quotedString16(base + offset + 4));
            } else {
                printLine(out, base, offset, size, describe(base + offset, type, descriptors_));
            }
            offset += size;
        }
    }
}

// Without a table each value is what its bytes look like: an interface token, an object
// reference where the object table says, a string where a length is followed by as many
// units that show as text, and otherwise an int32.
void Parcel::Impl::printInferred(TextOutput& out) const {
    const uint8_t* base = bytes_.data();
    size_t nextObject = 0;
    size_t offset = 0;
    while (offset < bytes_.size()) {
        size_t limit = nextObject < objects_.size() ? objects_[nextObject] : bytes_.size();
        if (offset == limit) {
            size_t size = objectRecordSize(offset);
            printLine(out, base, offset, size, describeObject(base + offset, descriptors_));
            offset += size;
            ++nextObject;
            continue;
        }
        std::string text;
        if (loadWord(base + offset) == kTokenMarker &&
            printableString16(base, offset + 4, limit, &text) != 0) {
            printLine(out, base, offset, 4, "interface token");
            offset += 4;
            size_t size = printableString16(base, offset, limit, &text);
            printLine(out, base, offset, size, text);
            offset += size;
        } else if (size_t size = printableString16(base, offset, limit, &text); size != 0) {
            printLine(out, base, offset, size, text);
            offset += size;
        } else {
            char value[16];
            std::snprintf(value, sizeof value, "%d", static_cast<int32_t>(loadWord(base + offset)));
            printLine(out, base, offset, 4, value);
            offset += 4;
        }
    }
}

}  // namespace kelvo
