// Asking a service for its interface descriptor.
#include "queries/Descriptor.h"

#include "platform/ipc/Parcel.h"

namespace kelvo {

String16 queryInterfaceDescriptor(sp<IBinder> service) {
    if (service == nullptr) return String16();
    // The query carries nothing, not even an interface token: the caller does not know the
    // interface yet.
    Parcel data;
    Parcel reply;
    if (service->sendTransaction(DESCRIPTOR_QUERY_CODE, data, reply, 0) != OK) return String16();
    return reply.readString16();
}

Result<String16> queryInterfaceDescriptorWithin(sp<IBinder> service,
                                                std::chrono::milliseconds wait) {
    if (service == nullptr) return {};
    Parcel data;
    Parcel reply;
    Result<String16> result;
    result.status = service->sendTransactionWithin(DESCRIPTOR_QUERY_CODE, data, reply, 0, wait);
    if (result.ok()) result.value = reply.readString16();
    return result;
}

}  // namespace kelvo
