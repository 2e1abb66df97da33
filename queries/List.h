// The list command: every registered service with its interface descriptor.
#pragma once

#include "tool/RunContext.h"

namespace kelvo {

// Entered with the cursor on the word "list"; words after it are ignored.
void runList(RunContext& context);

}  // namespace kelvo
