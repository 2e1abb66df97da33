// Option scanning, command selection and the usage text.
#include "tool/Dispatch.h"

#include <unistd.h>

#include <cstring>

#include "call/Call.h"
#include "queries/Check.h"
#include "queries/List.h"
#include "tool/RunContext.h"

namespace kelvo {

void printUsage(TextOutput& out) {
    out << "Usage: kelvo [-h|-?]\n"
           "       kelvo list\n"
           "       kelvo check SERVICE\n"
           "       kelvo call SERVICE CODE [i32 INT | s16 STR] ...\n"
           "Options:\n"
           "   i32: Write the integer INT into the send parcel.\n"
           "   s16: Write the UTF-16 string STR into the send parcel.\n";
}

int runKelvo(int argc, char** argv, const sp<ServiceManager>& serviceManager, TextOutput& out,
             TextOutput& err) {
    if (serviceManager == nullptr) {
        err << "kelvo: Unable to get default service manager!" << endl;
        return kExitNoServiceManager;
    }

    RunContext context{argc, argv, 0, serviceManager, kExitSuccess, false, out, err};

    // '+' stops scanning at the command word, so words after it (a negative number after
    // i32, say) are never taken for options. Every option, known or not, asks for the usage
    // text; opterr = 0 keeps getopt from printing a message of its own. optind = 0 makes
    // getopt start afresh, which lets one process run several command lines.
    opterr = 0;
    optind = 0;
    while (getopt(argc, argv, "+h?") >= 0) {
        context.usageRequested = true;
    }
    context.cursor = optind;

    if (context.cursor >= argc || context.usageRequested) {
        printUsage(out);
        return context.status;
    }

    const char* command = argv[context.cursor];
    if (strcmp(command, "check") == 0) {
        runCheck(context);
    } else if (strcmp(command, "list") == 0) {
        runList(context);
    } else if (strcmp(command, "call") == 0) {
        runCall(context);
    } else {
        fail(context, kExitUsage, Usage::Print, "Unknown command ", command);
    }

    if (context.usageRequested) printUsage(out);
    return context.status;
}

}  // namespace kelvo
