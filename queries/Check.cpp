// The check command: is a service registered under a name?
#include "queries/Check.h"

#include "platform/ipc/IBinder.h"
#include "platform/text/String16.h"

namespace kelvo {

void runCheck(RunContext& context) {
    ++context.cursor;
    if (context.cursor >= context.argc) {
        fail(context, kExitUsage, Usage::Print, "No service specified for check");
        return;
    }
    // Only the first name is checked; later words are ignored.
    const char* name = context.argv[context.cursor];
    sp<IBinder> service;
    if (StatusCode status = context.serviceManager->lookUpService(String16(name), &service);
        status != OK) {
        lostServiceManager(context, status);
        return;
    }
    // A name that is not registered is an answer, not an error.
    context.out << "Service " << name << (service != nullptr ? ": found" : ": not found") << endl;
}

}  // namespace kelvo
