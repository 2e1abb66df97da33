// The registry of named services, as its clients see it.
#pragma once

#include "platform/Export.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/RefCounted.h"
#include "platform/ipc/Status.h"
#include "platform/text/String16.h"
#include "platform/text/Vector.h"

namespace kelvo {

// Whether name may be registered: 1 to 127 UTF-16 code units, none of them a control character
// (U+0000 to U+001F, U+007F to U+009F). Every name the service manager lists is one.
KELVO_EXPORT bool isValidServiceName(const String16& name);

// Threads: a client may be shared. Its requests take turns on its one connection, so what is
// registered through it from any thread lives as long as the client.
class KELVO_EXPORT ServiceManager : public RefCounted {
  public:
    // OK with *service set to the service registered under name, or to null when nothing is
    // registered under it: both are answers. Any other status means the service manager gave
    // no answer (it timed out or went away), and *service is left null.
    virtual StatusCode lookUpService(const String16& name, sp<IBinder>* service) = 0;
    // OK with every registered name, sorted by code unit; any other status means there was no
    // answer, and names is left empty.
    virtual StatusCode listRegisteredNames(Vector<String16>* names) = 0;
    // Registers service, an object of the calling process, under name for as long as this
    // connection lasts. ALREADY_EXISTS when a live registrant holds the name,
    // PERMISSION_DENIED for a caller that may not register or an object it does not serve,
    // BAD_VALUE for a name outside the rules, TOO_MANY_NAMES, USER_SHARE_FULL (the caller's
    // user holds its share) or TABLE_FULL at the limits.
    virtual StatusCode registerService(const String16& name, const sp<IBinder>& service) = 0;

    // The service registered under name; null when there is none, and also when the service
    // manager did not answer.
    sp<IBinder> findService(const String16& name);
    // Every registered name; empty when there is none, and also when there was no answer.
    Vector<String16> listServiceNames();
};

// A client of the service manager, null when there is none that answers: nothing listens on
// its address, the listener is neither root nor this process's own user, or it does not
// answer within a bounded wait. To wait for a service that is not registered yet, or to learn
// when names come and go, see ServiceWatcher.h.
KELVO_EXPORT sp<ServiceManager> defaultServiceManager();

}  // namespace kelvo
