// The call command: one raw transaction to a named service.
#include "call/Call.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "call/Intent.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/Status.h"
#include "platform/text/String16.h"
#include "platform/text/Unicode.h"
#include "queries/Descriptor.h"

namespace kelvo {
namespace {

// Encodes the argument words after CODE into data. Returns false after reporting the first
// faulty word; the cursor is then left on or past it.
bool writeArguments(RunContext& context, Parcel& data) {
    while (context.cursor < context.argc) {
        const char* word = context.argv[context.cursor];
        if (strcmp(word, "i32") == 0) {
            if (++context.cursor >= context.argc) {
                fail(context, kExitUsage, Usage::Print, "no integer supplied for 'i32'");
                return false;
            }
            data.writeInt32(atoi(context.argv[context.cursor++]));
        } else if (strcmp(word, "s16") == 0) {
            if (++context.cursor >= context.argc) {
                fail(context, kExitUsage, Usage::Print, "no string supplied for 's16'");
                return false;
            }
            data.writeString16(String16(context.argv[context.cursor++]));
        } else if (strcmp(word, "null") == 0) {
            ++context.cursor;
            data.writeStrongBinder(nullptr);
        } else if (strcmp(word, "intent") == 0) {
            ++context.cursor;
            writeIntent(context, data);
        } else {
            fail(context, kExitUsage, Usage::Print, "unknown option ", word);
            return false;
        }
    }
    return true;
}

}  // namespace

void runCall(RunContext& context) {
    ++context.cursor;
    if (context.cursor + 1 >= context.argc) {
        fail(context, kExitUsage, Usage::Print,
             context.cursor >= context.argc ? "No service specified for call"
                                            : "No code specified for call");
        return;
    }

    const char* name = context.argv[context.cursor++];
    sp<IBinder> target;
    if (StatusCode status = context.serviceManager->lookUpService(String16(name), &target);
        status != OK) {
        ++context.cursor;  // past CODE, as after any look-up
        lostServiceManager(context, status);
        return;
    }
    String16 descriptor = queryInterfaceDescriptor(target);
    // Not a number gives 0; a negative number keeps its 32-bit pattern.
    auto code = static_cast<uint32_t>(atoi(context.argv[context.cursor++]));

    // Without a descriptor there is no interface token to start the parcel with, so a service
    // that does not answer the query counts as missing.
    if (target == nullptr || descriptor.size() == 0) {
        fail(context, kExitUsage, Usage::Omit, "Service ", name, " does not exist");
        return;
    }

    Parcel data;
    data.writeInterfaceToken(descriptor);
    // A half-built parcel is never sent: a faulty command line must not reach the service.
    if (!writeArguments(context, data)) return;

    Parcel reply;
    StatusCode status = target->sendTransaction(code, data, reply, 0);
    context.out << "Result: ";
    reply.print(context.out, 0);
    context.out << endl;
    if (status != OK) {
        const ServiceError* error = reply.serviceError();
        if (error == nullptr) {
            reportStatus(context, "Transaction failed", status);
        } else {
            // The service's own code, and its words kept to the line, escaped as print
            // escapes text.
            String16 words(error->message.data(), error->message.size());
            std::string shown = utf8ForDisplay(words.data(), words.size());
            context.err << "kelvo: Transaction failed: " << statusToString(SERVICE_ERROR)
                        << " (status " << error->code << "): " << shown.c_str() << endl;
        }
    }
}

}  // namespace kelvo
