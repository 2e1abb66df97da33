// The client side of the service manager's transactions.
#include "platform/ipc/ServiceManager.h"

#include "platform/ipc/Parcel.h"

namespace kelvo {

const char* const kServiceManagerDescriptor = "kelvo.ServiceRegistry";

bool isValidServiceName(const String16& name) {
    if (name.size() == 0 || name.size() > kMaxServiceName) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == 0) return false;
    }
    return true;
}

ServiceManagerClient::ServiceManagerClient()
    : manager_(new RemoteBinder(ObjectAddress{kServiceManagerSocket, 0, 0})) {}

sp<IBinder> ServiceManagerClient::findService(const String16& name) {
    Parcel data;
    Parcel reply;
    data.writeInterfaceToken(String16(kServiceManagerDescriptor));
    data.writeString16(name);
    sp<IBinder> service;
    if (manager_->sendTransaction(manager_code::kFind, data, reply, 0) != OK ||
        reply.readStrongBinder(&service) != OK) {
        return nullptr;
    }
    return service;
}

Vector<String16> ServiceManagerClient::listServiceNames() {
    Parcel data;
    Parcel reply;
    data.writeInterfaceToken(String16(kServiceManagerDescriptor));
    Vector<String16> names;
    int32_t count = 0;
    if (manager_->sendTransaction(manager_code::kList, data, reply, 0) != OK ||
        reply.readInt32(&count) != OK || count < 0) {
        return names;
    }
    for (int32_t i = 0; i < count; ++i) {
        String16 name;
        if (reply.readString16(&name) != OK) break;
        names.add(name);
    }
    return names;
}

StatusCode ServiceManagerClient::registerService(const String16& name, const sp<IBinder>& service) {
    if (!isValidServiceName(name) || service == nullptr) return BAD_VALUE;
    Parcel data;
    Parcel reply;
    data.writeInterfaceToken(String16(kServiceManagerDescriptor));
    data.writeString16(name);
    data.writeStrongBinder(service);
    return manager_->sendTransaction(manager_code::kRegister, data, reply, 0);
}

sp<ServiceManager> defaultServiceManager() {
    sp<ServiceManagerClient> client = new ServiceManagerClient();
    if (client->connect() != OK) return nullptr;
    return client;
}

}  // namespace kelvo
