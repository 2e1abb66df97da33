// Turning UTF-16 names and descriptors into 8-bit text for the console.
#pragma once

#include "platform/text/String16.h"
#include "platform/text/String8.h"

namespace kelvo {

// One byte per code unit: printable ASCII is kept as it is, a zero unit is dropped, and a
// control character (0x01 to 0x1F, 0x7F) or any unit of 0x80 or above becomes '?'. Meant for
// display only.
String8 narrowString16(const String16& text);

}  // namespace kelvo
