// Names of status values, for diagnostics.
#include "platform/ipc/Status.h"

namespace kelvo {

// Each named status maps to a fixed lower-case phrase. The result is a string literal, so it lives
// as long as the program and the caller never frees it. Every enumerator of Status.h has its own
// case; each is a distinct negative errno value, so no two labels clash.
const char* statusToString(StatusCode status) {
    switch (status) {
        case OK:
            return "ok";
        case PERMISSION_DENIED:
            return "permission denied";
        case NO_MEMORY:
            return "out of memory";
        case ALREADY_EXISTS:
            return "name already registered";
        case BAD_VALUE:
            return "bad value";
        case TOO_LARGE:
            return "parcel too large";
        case DEAD_OBJECT:
            return "service has gone";
        case NOT_ENOUGH_DATA:
            return "not enough data";
        case BAD_MESSAGE:
            return "malformed message";
        case UNKNOWN_CODE:
            return "unknown transaction";
        case NO_SERVICE_MANAGER:
            return "service manager unreachable";
        case TIMED_OUT:
            return "timed out";
        case FAILED_TRANSACTION:
            return "transaction failed";
        case TABLE_FULL:
            return "service table full";
        case SERVICE_ERROR:
            return "service error";
        case TOO_MANY_NAMES:
            return "too many names on one connection";
        case HOST_BUSY:
            return "host busy";
        case SERVICE_EXCEPTION:
            return "the service failed with an exception";
        case BAD_TYPE:
            return "value of another type";
        case USER_SHARE_FULL:
            return "the user's share is used up";
        case UNREACHABLE_OBJECT:
            return "the object cannot be reached by peers";
        case CANCELED:
            return "canceled";
        // Any value without a case lands here, such as a positive number or a negative errno the
        // enum does not name, so the function never returns null.
        default:
            return "error";
    }
}

}  // namespace kelvo
