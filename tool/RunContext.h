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

enum class Usage { Omit, Print };

// Reports a failure: the diagnostic line "kelvo: " message word tail (word as on the command
// line), the exit status, and whether the usage text follows.
void fail(RunContext& context, int status, Usage usage, const char* message, const char* word = "",
          const char* tail = "");
// The diagnostic line "kelvo: " what ": " and the status as a phrase and a number, such as
// kelvo: Transaction failed: timed out (status -110). The exit status is left as it is.
void reportStatus(RunContext& context, const char* what, StatusCode status);
// The service manager gave no answer: "kelvo: Lost the service manager: " and the reason,
// status 20. What was printed before stays; nothing the tool cannot vouch for follows.
void lostServiceManager(RunContext& context, StatusCode reason);

}  // namespace kelvo
