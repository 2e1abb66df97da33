// The check command: is a service registered under a name?
#pragma once

#include "tool/RunContext.h"

namespace kelvo {

// Entered with the cursor on the word "check".
void runCheck(RunContext& context);

}  // namespace kelvo
