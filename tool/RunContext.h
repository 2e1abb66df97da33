// The state of one run of kelvo, shared by the dispatcher and the commands it runs.
#pragma once

#include "platform/ipc/ServiceManager.h"
#include "platform/text/TextOutput.h"

namespace kelvo {

// Exit statuses; no other value is ever returned.
constexpr int kExitSuccess = 0;
constexpr int kExitUsage = 10;
constexpr int kExitNoServiceManager = 20;

struct RunContext {
    int argc;
    char** argv;
    // Index of the next unread word. It starts on the command word and only moves forward.
    int cursor;
    sp<ServiceManager> serviceManager;
    int status;
    bool usageRequested;
    TextOutput& out;
    TextOutput& err;
};

// A usage or argument error: the run ends with status 10 and the usage text.
inline void requestUsage(RunContext& context) {
    context.status = kExitUsage;
    context.usageRequested = true;
}

}  // namespace kelvo
