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

String16 queryInterfaceDescriptorWithin(sp<IBinder> service, std::chrono::milliseconds wait,
                                        StatusCode* status) {
    *status = OK;
    if (service == nullptr) return String16();
    Parcel data;
    Parcel reply;
    *status = service->sendTransactionWithin(DESCRIPTOR_QUERY_CODE, data, reply, 0, wait);
    return *status == OK ? reply.readString16() : String16();
}

}  // namespace kelvo
