// In-process stand-ins for the service manager and services, and a runner for command lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "platform/ipc/IBinder.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/text/String16.h"
#include "platform/text/TextOutput.h"
#include "platform/text/Vector.h"

namespace kelvo::testing {

inline const std::string kUsage =
    "Usage: kelvo [-h|-?]\n"
    "       kelvo list\n"
    "       kelvo check SERVICE\n"
    "       kelvo call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

struct Transaction {
    uint32_t code;
    uint32_t flags;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> objects;

    // The data as a parcel again, for reading value by value.
    Parcel parcel() const {
        Parcel data;
        data.setData(bytes.data(), bytes.size(), objects.data(), objects.size());
        return data;
    }
};

inline std::vector<uint8_t> bytesOf(const Parcel& parcel) {
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// Records every transaction and answers the descriptor query with its descriptor, every other
// code with replyContents and callStatus, or with callError when it has a code.
class FakeService : public IBinder {
  public:
    explicit FakeService(const char* descriptorText) : descriptor(descriptorText) {}

    StatusCode sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                               uint32_t flags) override {
        transactions.push_back({code, flags, bytesOf(data), data.objectOffsets()});
        if (code == DESCRIPTOR_QUERY_CODE) {
            // Written even on failure, so a caller that reads a failed reply is caught.
            reply.writeString16(descriptor);
            return descriptorStatus;
        }
        if (callError.code != 0) return reply.setServiceError(callError.code, callError.message);
        reply.appendFrom(replyContents);
        return callStatus;
    }

    StatusCode sendTransactionWithin(uint32_t code, const Parcel& data, Parcel& reply,
                                     uint32_t flags, std::chrono::milliseconds timeout) override {
        waits.push_back(timeout);
        return sendTransaction(code, data, reply, flags);
    }

    // A stand-in for an object in another process, served by user ownerUid, when remote.
    StatusCode peerAddress(ObjectAddress* address) override {
        if (!remote) return BAD_VALUE;
        address->uid = ownerUid;
        return OK;
    }

    // Every transaction but the descriptor query.
    std::vector<Transaction> calls() const {
        std::vector<Transaction> result;
        for (const Transaction& t : transactions) {
            if (t.code != DESCRIPTOR_QUERY_CODE) result.push_back(t);
        }
        return result;
    }

    String16 descriptor;
    StatusCode descriptorStatus = OK;
    StatusCode callStatus = OK;
    ServiceError callError;
    Parcel replyContents;
    std::vector<Transaction> transactions;
    std::vector<std::chrono::milliseconds> waits;  // of the transactions sent with one
    bool remote = false;
    uid_t ownerUid = 0;
};

// A registry in memory. listed is what the listing returns, in its order; a name can be listed
// without resolving, as when a service goes away between the two requests.
class FakeServiceManager : public ServiceManager {
  public:
    void add(const char* name, const sp<IBinder>& service) {
        listed.add(String16(name));
        registry[String16(name)] = service;
    }

    StatusCode lookUpService(const String16& name, sp<IBinder>* service) override {
        lookups.push_back(name);
        *service = nullptr;
        if (lookups.size() > answeredLookups) return lookupFailure;
        auto found = registry.find(name);
        if (found != registry.end()) *service = found->second;
        return OK;
    }
    StatusCode listRegisteredNames(Vector<String16>* names) override {
        ++listings;
        *names = listFailure == OK ? listed : Vector<String16>();
        return listFailure;
    }
    StatusCode registerService(const String16&, const sp<IBinder>&) override {
        return PERMISSION_DENIED;
    }

    Vector<String16> listed;
    std::map<String16, sp<IBinder>> registry;
    std::vector<String16> lookups;
    int listings = 0;
    // The manager stops answering: the listing fails with listFailure, and every look-up
    // after the first answeredLookups with lookupFailure.
    StatusCode listFailure = OK;
    size_t answeredLookups = SIZE_MAX;
    StatusCode lookupFailure = TIMED_OUT;
};

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// Runs "kelvo" followed by words, with stdout and stderr kept apart, or sharing one buffer to
// show the order in which lines were written.
RunResult run(const sp<ServiceManager>& manager, std::initializer_list<const char*> words);
RunResult runShared(const sp<ServiceManager>& manager, std::initializer_list<const char*> words);
RunResult run(const sp<ServiceManager>& manager, const std::vector<std::string>& words);

}  // namespace kelvo::testing
