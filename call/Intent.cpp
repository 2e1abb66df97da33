// The intent argument of the call command: key=value words encoded as one intent record.
#include "call/Intent.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/text/String16.h"

namespace kelvo {
namespace {

struct IntentFields {
    std::optional<std::string> action;
    std::optional<std::string> data;
    std::optional<std::string> type;
    int32_t launchFlags = 0;
    std::optional<std::string> component;
};

const char* textOrNull(const std::optional<std::string>& field) {
    return field ? field->c_str() : nullptr;
}

}  // namespace

void writeStringOrNull(Parcel& parcel, const char* text) {
    if (text == nullptr) {
        parcel.writeInt32(-1);
    } else {
        parcel.writeString16(String16(text));
    }
}

void writeIntent(RunContext& context, Parcel& data) {
    IntentFields fields;
    while (context.cursor < context.argc) {
        // strtok_r writes into what it splits, so it works on a copy and argv stays whole for
        // the diagnostic of a word that turns out to have no key.
        std::string word = context.argv[context.cursor];
        char* rest = nullptr;
        const char* key = strtok_r(word.data(), "=", &rest);
        if (key == nullptr) break;  // empty, or '=' only: not ours; the caller reports it
        const char* value = strtok_r(nullptr, "=", &rest);
        std::optional<std::string> text;
        if (value != nullptr) text = value;

        if (strcmp(key, "action") == 0) {
            fields.action = text;
        } else if (strcmp(key, "data") == 0) {
            fields.data = text;
        } else if (strcmp(key, "type") == 0) {
            fields.type = text;
        } else if (strcmp(key, "launchFlags") == 0) {
            // A bare key gives 0, as does a value that is not a decimal number.
            fields.launchFlags = value != nullptr ? atoi(value) : 0;
        } else if (strcmp(key, "component") == 0) {
            fields.component = text;
        }
        // "categories" and every other key are accepted and change nothing.
        ++context.cursor;
    }

    writeStringOrNull(data, textOrNull(fields.action));
    writeStringOrNull(data, textOrNull(fields.data));
    writeStringOrNull(data, textOrNull(fields.type));
    data.writeInt32(fields.launchFlags);
    writeStringOrNull(data, textOrNull(fields.component));
    data.writeInt32(0);
    data.writeInt32(-1);
}

}  // namespace kelvo
