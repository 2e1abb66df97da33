// The intent argument of the call command: key=value words encoded as one intent record.
#pragma once

#include "platform/ipc/Parcel.h"
#include "tool/RunContext.h"

namespace kelvo {

// Writes text as a UTF-16 string, or the int32 -1 that stands for an absent one when text is
// null.
void writeStringOrNull(Parcel& parcel, const char* text);

// Entered with the cursor just past the word "intent". Consumes every following word that has
// a key, then appends the record: action, data, type, launchFlags, component, 0, -1.
void writeIntent(RunContext& context, Parcel& data);

}  // namespace kelvo
