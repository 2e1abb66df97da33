// The service manager's client side: the rules for names, and the requests.
#include <cinttypes>
#include <cstdio>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManagerClient.h"

namespace kelvo {

const char* const kServiceManagerDescriptor = "kelvo.ServiceRegistry";

// A name is rejected when it is empty, longer than kMaxServiceName, or holds a unit below 0x20 or
// in 0x7F to 0x9F; a name with a tab (0x09) fails, while any unit above 0x9F passes.
bool isValidServiceName(const String16& name) {
    if (name.size() == 0 || name.size() > kMaxServiceName) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t unit = name[i];
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) return false;
    }
    return true;
}

// The pid is written in decimal and the token as 16 zero-padded hex digits, so pid 42 with token
// 0x1f gives kelvo.host.42.000000000000001f, well within the 64 bytes.
std::string hostSocketName(pid_t pid, uint64_t token) {
    char name[64];
    std::snprintf(name, sizeof name, "kelvo.host.%d.%016" PRIx64, static_cast<int>(pid), token);
    return name;
}

sp<IBinder> ServiceManager::findService(const String16& name) {
    sp<IBinder> service;
    lookUpService(name, &service);
    return service;
}

Vector<String16> ServiceManager::listServiceNames() {
    Vector<String16> names;
    listRegisteredNames(&names);
    return names;
}

// The TrustedManager rule gives this proxy a connection of its own, and kManagerTimeout bounds
// every request to it except the descriptor query, which exchange gives its own wait.
ServiceManagerClient::ServiceManagerClient()
    : manager_(new RemoteBinder(ObjectAddress{kServiceManagerSocket, 0, 0, 0, 0},
                                PeerRule::TrustedManager)) {
    manager_->setTimeout(kManagerTimeout);
}

// lost_ is sticky: once connect or any request fails to get an answer, every later call returns
// that status without touching the connection.
StatusCode ServiceManagerClient::connect() {
    std::lock_guard turn(turn_);
    if (lost_ != OK) return lost_;
    StatusCode status = manager_->connect();
    if (status != OK) lost_ = status;
    return status;
}

// Takes no turn, so another thread can end a request that holds turn_.
void ServiceManagerClient::abort() {
    lost_ = NO_SERVICE_MANAGER;
    manager_->abort();
}

bool ServiceManagerClient::isConnected() { return lost_ == OK && manager_->isConnected(); }

// Only a failure to get any answer marks the client lost; the answer's own status, such as
// ALREADY_EXISTS, is returned and leaves the client usable.
StatusCode ServiceManagerClient::request(uint32_t code, const Parcel& data, Parcel& reply) {
    std::lock_guard turn(turn_);
    if (lost_ != OK) return lost_;
    StatusCode answered = OK;
    StatusCode status = manager_->exchange(code, data, reply, 0, &answered);
    if (status != OK) {
        lost_ = status;
        return status;
    }
    return answered;
}

StatusCode ServiceManagerClient::ping() {
    Parcel data;
    Parcel reply;
    StatusCode status = request(DESCRIPTOR_QUERY_CODE, data, reply);
    // A service manager that answers the descriptor query with anything else counts as lost.
    if (status == OK && reply.readString16() != String16(kServiceManagerDescriptor)) {
        status = lost_ = BAD_MESSAGE;
    }
    return status;
}

StatusCode ServiceManagerClient::lookUpService(const String16& name, sp<IBinder>* service) {
    *service = nullptr;
    Parcel data;
    Parcel reply;
    data.writeInterfaceToken(String16(kServiceManagerDescriptor));
    data.writeString16(name);
    if (StatusCode status = request(manager_code::kFind, data, reply); status != OK) {
        return status;
    }
    if (reply.readStrongBinder(service) != OK) return lost_ = BAD_MESSAGE;
    return OK;
}

StatusCode ServiceManagerClient::listRegisteredNames(Vector<String16>* names) {
    names->clear();
    Parcel data;
    Parcel reply;
    data.writeInterfaceToken(String16(kServiceManagerDescriptor));
    if (StatusCode status = request(manager_code::kList, data, reply); status != OK) {
        return status;
    }
    int32_t count = 0;
    // The count is checked before the loop, so a negative count or one over kMaxServices cannot
    // drive the reads.
    if (reply.readInt32(&count) != OK || count < 0 || static_cast<size_t>(count) > kMaxServices) {
        return lost_ = BAD_MESSAGE;
    }
    for (int32_t i = 0; i < count; ++i) {
        String16 name;
        if (reply.readString16(&name) != OK) {
            // Drops the names read so far, so names is empty on every failure.
            names->clear();
            return lost_ = BAD_MESSAGE;
        }
        names->add(name);
    }
    return OK;
}

StatusCode ServiceManagerClient::registerService(const String16& name, const sp<IBinder>& service) {
    if (!isValidServiceName(name) || service == nullptr) return BAD_VALUE;
    Parcel data;
    Parcel reply;
    data.writeInterfaceToken(String16(kServiceManagerDescriptor));
    data.writeString16(name);
    data.writeStrongBinder(service);
    // A write that failed is returned with nothing sent.
    if (data.error() != OK) return data.error();
    return request(manager_code::kRegister, data, reply);
}

sp<ServiceManager> defaultServiceManager() {
    sp<ServiceManagerClient> client = new ServiceManagerClient();
    // Both the connection and the descriptor check must succeed; otherwise client is dropped and
    // freed here.
    if (client->connect() != OK || client->ping() != OK) return nullptr;
    return client;
}

}  // namespace kelvo
