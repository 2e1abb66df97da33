// Status values of the IPC system: 0 for success, a negative errno-style value for a failure.
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform/Export.h"

namespace kelvo {

using StatusCode = int32_t;

enum : StatusCode {
    OK = 0,
    PERMISSION_DENIED = -EPERM,
    NO_MEMORY = -ENOMEM,
    ALREADY_EXISTS = -EEXIST,
    BAD_VALUE = -EINVAL,
    TOO_LARGE = -EFBIG,
    DEAD_OBJECT = -EPIPE,
    NOT_ENOUGH_DATA = -ENODATA,
    BAD_MESSAGE = -EBADMSG,
    UNKNOWN_CODE = -EBADRQC,
    NO_SERVICE_MANAGER = -ECONNREFUSED,
    TIMED_OUT = -ETIMEDOUT,
    FAILED_TRANSACTION = -ENOTRECOVERABLE,
    TABLE_FULL = -ENOSPC,
    TOO_MANY_NAMES = -EDQUOT,
    // The host had no room (a thread, or a share of its workers) for the transaction and did
    // not serve it; a proxy sends it again within its deadline. A service never answers it.
    HOST_BUSY = -EAGAIN,
    // The service's code threw an exception; the transaction failed.
    SERVICE_EXCEPTION = -EREMOTEIO,
    // A read asked for a type other than the one the parcel's type table records there.
    BAD_TYPE = -ENOMSG,
    // The caller's user holds its whole share of something that all users share (the service
    // manager's names, or its connections that hold names); others are still served.
    USER_SHARE_FULL = -EUSERS,
    // A local object written into a parcel that no host of this process could publish for
    // peers to reach.
    UNREACHABLE_OBJECT = -EADDRNOTAVAIL,
    // The service failed the transaction with an error of its own, which the reply carries
    // (Parcel::serviceError): its code is the service's, never a status of the platform.
    SERVICE_ERROR = -EREMOTE,
    // An asynchronous transaction was canceled before its reply came (PendingCall::cancel).
    CANCELED = -ECANCELED,
};

// What a call gives back when it makes a value: the status and the value together. The value
// is the call's answer only when status is OK; otherwise it is as the call's comment says.
template <typename T>
struct Result {
    StatusCode status = OK;
    T value{};
    bool ok() const { return status == OK; }
};

// A short lower-case phrase naming the failure, such as "timed out".
KELVO_EXPORT const char* statusToString(StatusCode status);

}  // namespace kelvo
