// A reference to a service object: a proxy for one in another process or a local object.
#pragma once

#include <cstdint>

#include "platform/ipc/RefCounted.h"
#include "platform/ipc/Status.h"
#include "platform/text/String16.h"

namespace kelvo {

class Parcel;
class LocalBinder;
class RemoteBinder;

// The reserved transaction that every service answers with its interface descriptor: the
// characters '_', 'N', 'T', 'F' packed with '_' in the most significant byte.
constexpr uint32_t DESCRIPTOR_QUERY_CODE = 0x5F4E5446;

// The largest parcel that travels in one transaction.
constexpr uint32_t kMaxParcelBytes = 1024 * 1024;

class IBinder : public RefCounted {
  public:
    // Sends one transaction and waits for its reply. Returns OK once the service has answered
    // with OK; any other value means the transaction failed, and reply is then empty.
    virtual StatusCode sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                       uint32_t flags) = 0;

    virtual LocalBinder* localBinder() { return nullptr; }
    virtual RemoteBinder* remoteBinder() { return nullptr; }
};

}  // namespace kelvo
