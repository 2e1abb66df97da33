// Asking a service for its interface descriptor.
#pragma once

#include <chrono>

#include "platform/ipc/IBinder.h"
#include "platform/text/String16.h"

namespace kelvo {

// The descriptor the service answers with, or an empty string when there is no service or it
// does not answer; the two cases look alike to the caller, and nothing is reported.
String16 queryInterfaceDescriptor(sp<IBinder> service);
// The same, waiting at most wait for the answer, with the transaction's status (OK and an
// empty descriptor for a null service, which is not asked).
Result<String16> queryInterfaceDescriptorWithin(sp<IBinder> service,
                                                std::chrono::milliseconds wait);

}  // namespace kelvo
