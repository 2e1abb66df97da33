// The diagnostics of a run.
#include "tool/RunContext.h"

namespace kelvo {

void fail(RunContext& context, int status, Usage usage, const char* message, const char* word,
          const char* tail) {
    context.err << "kelvo: " << message << word << tail << endl;
    // A later failure overwrites the status set by an earlier one, so the last failure decides the
    // exit status.
    context.status = status;
    // runKelvo checks this flag only after the command returns, so the usage text is printed after
    // the diagnostic line.
    if (usage == Usage::Print) context.usageRequested = true;
}

void reportStatus(RunContext& context, const char* what, StatusCode status) {
    context.err << "kelvo: " << what << ": " << statusToString(status) << " (status " << status
                << ")" << endl;
}

void lostServiceManager(RunContext& context, StatusCode reason) {
    reportStatus(context, "Lost the service manager", reason);
    // This replaces any status set before, such as 10 from an earlier usage failure.
    context.status = kExitNoServiceManager;
}

}  // namespace kelvo
