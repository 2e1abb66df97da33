// The service manager over its socket.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/RemoteBinder.h"
#include "platform/ipc/ServiceManager.h"

namespace kelvo {

// One connection per instance, which threads may share: their requests take turns on it, so
// every name registered through the client lives as long as the client does (or until the
// service manager is lost). Every request waits kManagerTimeout at most, and once one has got
// no answer the client gives up on the connection: every later request fails at once with the
// same status, so a run that lost the service manager does not wait again.
class ServiceManagerClient : public ServiceManager {
  public:
    ServiceManagerClient();
    StatusCode connect();
    // One round trip, that shows the service manager answers and is what it says it is.
    StatusCode ping();
    bool isConnected();
    // Ends a request in progress at once and fails every later one; from any thread.
    void abort();

    StatusCode lookUpService(const String16& name, sp<IBinder>* service) override;
    StatusCode listRegisteredNames(Vector<String16>* names) override;
    StatusCode registerService(const String16& name, const sp<IBinder>& service) override;

  private:
    // The manager's answer to one request; a failure to get one is kept in lost_.
    StatusCode request(uint32_t code, const Parcel& data, Parcel& reply);

    sp<RemoteBinder> manager_;
    std::atomic<StatusCode> lost_{OK};
    std::mutex turn_;  // one request at a time on the one connection
};

}  // namespace kelvo
