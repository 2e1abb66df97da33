// The list command: every registered service with its interface descriptor.
#include "queries/List.h"

#include "platform/ipc/IBinder.h"
#include "platform/text/String16.h"
#include "platform/text/Vector.h"
#include "queries/Descriptor.h"
#include "queries/Narrow.h"

namespace kelvo {

void runList(RunContext& context) {
    Vector<String16> names;
    if (StatusCode status = context.serviceManager->listRegisteredNames(&names); status != OK) {
        lostServiceManager(context, status);
        return;
    }
    context.out << "Found " << names.size() << " services:" << endl;
    // Each line is finished before the next service is asked, so a service that is slow to
    // answer shows where the listing waits.
    for (size_t i = 0; i < names.size(); ++i) {
        String16 name = names[i];
        // A service that has gone since the listing, or does not answer, still gets its line,
        // with empty brackets; a service manager that stops answering ends the listing here,
        // since no line after it could be vouched for.
        sp<IBinder> service;
        if (StatusCode status = context.serviceManager->lookUpService(name, &service);
            status != OK) {
            lostServiceManager(context, status);
            return;
        }
        context.out << i << "\t" << narrowString16(name).c_str() << ": [";
        String16 descriptor = queryInterfaceDescriptor(service);
        context.out << narrowString16(descriptor).c_str() << "]" << endl;
    }
}

}  // namespace kelvo
