// The registry of named services, and the client that reaches it.
#pragma once

#include <cstdint>

#include "platform/ipc/IBinder.h"
#include "platform/ipc/RemoteBinder.h"
#include "platform/text/String16.h"
#include "platform/text/Vector.h"

namespace kelvo {

// What the service manager accepts as a name: 1 to kMaxServiceName code units, none of them 0.
constexpr size_t kMaxServiceName = 127;
// With names at most kMaxServiceName units, a full listing still fits one parcel.
constexpr size_t kMaxServices = 4000;
bool isValidServiceName(const String16& name);

// Transactions the service manager answers. Each request begins with the interface token
// kServiceManagerDescriptor.
namespace manager_code {
constexpr uint32_t kFind = 1;      // String16 name -> object reference, null when absent
constexpr uint32_t kList = 2;      // nothing -> int32 count, then count String16 names
constexpr uint32_t kRegister = 3;  // String16 name, object reference -> nothing
}  // namespace manager_code
extern const char* const kServiceManagerDescriptor;

class ServiceManager : public RefCounted {
  public:
    // A reference through which transactions reach the service, or null.
    virtual sp<IBinder> findService(const String16& name) = 0;
    // Every registered name, sorted by code unit.
    virtual Vector<String16> listServiceNames() = 0;
    // Registers service under name for as long as this connection lasts. ALREADY_EXISTS when a
    // live registrant holds the name, PERMISSION_DENIED for a caller that may not register,
    // BAD_VALUE for a name outside the limits.
    virtual StatusCode registerService(const String16& name, const sp<IBinder>& service) = 0;
};

// The service manager over its socket; one connection per instance.
class ServiceManagerClient : public ServiceManager {
  public:
    ServiceManagerClient();
    StatusCode connect() { return manager_->connect(); }
    bool isConnected() { return manager_->isConnected(); }

    sp<IBinder> findService(const String16& name) override;
    Vector<String16> listServiceNames() override;
    StatusCode registerService(const String16& name, const sp<IBinder>& service) override;

  private:
    sp<RemoteBinder> manager_;
};

// A connected client of the service manager, or null when it cannot be reached.
sp<ServiceManager> defaultServiceManager();

}  // namespace kelvo
