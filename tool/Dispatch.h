// Option scanning, command selection and the usage text.
#pragma once

#include "platform/ipc/ServiceManager.h"
#include "platform/text/TextOutput.h"

namespace kelvo {

void printUsage(TextOutput& out);

// Runs one command line against serviceManager (null when it could not be reached), writing
// results to out and diagnostics to err, and returns the exit status. argv[0] is never read.
int runKelvo(int argc, char** argv, const sp<ServiceManager>& serviceManager, TextOutput& out,
             TextOutput& err);

}  // namespace kelvo
