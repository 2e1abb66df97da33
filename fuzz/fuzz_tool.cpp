// kelvo's argument words end to end: any word list through the tool's entry, against a service
// manager in this process. Whatever the words, the run ends with status 0, 10 or 20; what it
// writes to standard output is empty or ends with a newline; every diagnostic line begins
// "kelvo: " (a word that itself holds a newline is echoed as it is, so then only the first
// line is checked); a parcel that reaches a service is well-formed and begins with the
// interface token of that service's descriptor; a service that does not answer the descriptor
// query is never sent anything else.
//
// Input: one byte that sets up the service manager (bit 0: the listing fails; bit 1: every
// look-up after the first fails; bit 2: no service manager at all), then the words. A word
// byte below 0xC0 picks a word of the tool's vocabulary; a key word ("action=", ...) takes a
// value from the bytes after it; a byte from 0xC0 up is a raw word of (byte & 0x1F) bytes.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/text/TextOutput.h"
#include "tool/Dispatch.h"

namespace {

const char* const kWords[] = {
    "list",   "check", "call",       "i32",         "s16",        "null",
    "intent", "-h",    "-?",         "-x",          "--",         "echo",
    "fail",   "mute",  "gone",       "absent",      "0",          "1",
    "3",      "-1",    "2147483647", "-2147483648", "4294967296", "99999999999999999999",
    "0x10",   "",      "=",          "x=y",         "kelvo.echo",
};
const char* const kKeys[] = {
    "action=", "data=", "type=", "launchFlags=", "component=", "categories=", "other=",
};

// Records what it is sent; answers the descriptor query with its descriptor (or fails it),
// and every other code with the data it got back and callStatus.
class Service : public kelvo::IBinder {
  public:
    Service(const char* descriptorText, kelvo::StatusCode descriptorAnswer,
            kelvo::StatusCode callAnswer)
        : descriptor(descriptorText), descriptorStatus(descriptorAnswer), callStatus(callAnswer) {}

    kelvo::StatusCode sendTransaction(uint32_t code, const kelvo::Parcel& data,
                                      kelvo::Parcel& reply, uint32_t) override {
        if (code == kelvo::DESCRIPTOR_QUERY_CODE) {
            ++queries;
            if (descriptorStatus != kelvo::OK) return descriptorStatus;
            return reply.writeString16(descriptor);
        }
        ++calls;
        // What the tool sends must be a parcel a peer would accept, token first.
        kelvo::Parcel copy;
        FUZZ_CHECK(copy.setData(data.data(), data.dataSize(), data.objectOffsets().data(),
                                data.objectOffsets().size()) == kelvo::OK);
        FUZZ_CHECK(data.error() == kelvo::OK);
        kelvo::String16 token;
        FUZZ_CHECK(copy.readInterfaceToken(&token) == kelvo::OK);
        FUZZ_CHECK(token == descriptor);
        FUZZ_CHECK(descriptorStatus == kelvo::OK);
        reply.appendFrom(data);
        return callStatus;
    }
    kelvo::StatusCode peerAddress(kelvo::ObjectAddress*) override { return kelvo::BAD_VALUE; }

    kelvo::String16 descriptor;
    kelvo::StatusCode descriptorStatus;
    kelvo::StatusCode callStatus;
    int queries = 0;
    int calls = 0;
};

class Manager : public kelvo::ServiceManager {
  public:
    kelvo::StatusCode lookUpService(const kelvo::String16& name,
                                    kelvo::sp<kelvo::IBinder>* service) override {
        *service = nullptr;
        if (++lookups > 1 && lookupsFail) return kelvo::TIMED_OUT;
        for (auto& [known, object] : services) {
            if (known == name) *service = object;
        }
        return kelvo::OK;
    }
    kelvo::StatusCode listRegisteredNames(kelvo::Vector<kelvo::String16>* names) override {
        *names = kelvo::Vector<kelvo::String16>();
        if (listFails) return kelvo::NO_SERVICE_MANAGER;
        for (const char* name : {"echo", "fail", "gone", "mute"}) names->add(kelvo::String16(name));
        return kelvo::OK;
    }
    kelvo::StatusCode registerService(const kelvo::String16&,
                                      const kelvo::sp<kelvo::IBinder>&) override {
        return kelvo::PERMISSION_DENIED;
    }

    std::vector<std::pair<kelvo::String16, kelvo::sp<Service>>> services;
    bool listFails = false;
    bool lookupsFail = false;
    int lookups = 0;
};

std::string rawWord(kelvo::fuzz::FuzzInput& input, size_t length) {
    size_t taken = 0;
    const uint8_t* bytes = input.bytes(length, &taken);
    std::string word(reinterpret_cast<const char*>(bytes), taken);
    // argv words cannot hold a zero byte.
    word.erase(std::remove(word.begin(), word.end(), '\0'), word.end());
    return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelvo::fuzz::FuzzInput input(data, size);
    uint8_t setup = input.byte();

    std::vector<std::string> words{"kelvo"};
    while (!input.empty() && words.size() < 64) {
        uint8_t pick = input.byte();
        constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];
        constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];
        if (pick >= 0xC0) {
            words.push_back(rawWord(input, pick & 0x1F));
        } else if (pick % (kWordCount + kKeyCount) < kWordCount) {
            words.push_back(kWords[pick % (kWordCount + kKeyCount)]);
        } else {
            std::string word = kKeys[pick % (kWordCount + kKeyCount) - kWordCount];
            words.push_back(word + rawWord(input, input.byte() & 0x0F));
        }
    }
    bool newlineInWords = false;
    for (const std::string& word : words) {
        if (word.find('\n') != std::string::npos) newlineInWords = true;
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    kelvo::sp<Manager> manager;
    kelvo::sp<Service> echo = new Service("kelvo.IEcho", kelvo::OK, kelvo::OK);
    kelvo::sp<Service> failing = new Service("kelvo.IFail", kelvo::OK, kelvo::FAILED_TRANSACTION);
    kelvo::sp<Service> mute = new Service("kelvo.IMute", kelvo::UNKNOWN_CODE, kelvo::OK);
    if ((setup & 4) == 0) {
        manager = new Manager;
        manager->services = {{kelvo::String16("echo"), echo},
                             {kelvo::String16("fail"), failing},
                             {kelvo::String16("mute"), mute}};
        manager->listFails = (setup & 1) != 0;
        manager->lookupsFail = (setup & 2) != 0;
    }

    kelvo::BufferOutput out;
    kelvo::BufferOutput err;
    int status = kelvo::runKelvo(static_cast<int>(words.size()), argv.data(),
                                 kelvo::sp<kelvo::ServiceManager>(manager), out, err);

    FUZZ_CHECK(status == 0 || status == 10 || status == 20);
    const std::string& outText = out.text();
    const std::string& errText = err.text();
    FUZZ_CHECK(outText.empty() || outText.back() == '\n');
    FUZZ_CHECK(errText.empty() || errText.back() == '\n');
    FUZZ_CHECK(errText.empty() || errText.rfind("kelvo: ", 0) == 0);
    if (!newlineInWords) {
        for (size_t at = 0; at < errText.size();) {
            FUZZ_CHECK(errText.compare(at, 7, "kelvo: ") == 0);
            at = errText.find('\n', at) + 1;
        }
    }
    // A failure is always said; success says nothing on stderr.
    if (status != 0) FUZZ_CHECK(!errText.empty());
    if (manager == nullptr) FUZZ_CHECK(status == 20);
    // The service that has no descriptor is never called.
    FUZZ_CHECK(mute->calls == 0);
    return 0;
}
