// The call command: one raw transaction to a named service.
#pragma once

#include "tool/RunContext.h"

namespace kelvo {

// Entered with the cursor on the word "call". Reads SERVICE, CODE and the argument words,
// sends the transaction and prints the reply.
void runCall(RunContext& context);

}  // namespace kelvo
