// What the service manager and its clients agree on: the transactions, the rules for names and
// the limits of the table.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ipc/ServiceManager.h"
#include "platform/text/String16.h"

namespace kelvo {

// A name is 1 to kMaxServiceName code units, all of them printable: no zero unit and no
// control character (U+0001 to U+001F, U+007F to U+009F); isValidServiceName says so.
constexpr size_t kMaxServiceName = 127;

// With names at most kMaxServiceName units, a full listing still fits one parcel.
constexpr size_t kMaxServices = 4000;
// No connection may hold more, so that one registrant cannot fill the table.
constexpr size_t kMaxNamesPerConnection = 512;
// A user other than root and the service manager's own holds a quarter of the table at most,
// and all of them together leave its last eighth to those two.
constexpr size_t kMaxNamesPerUser = kMaxServices / 4;
constexpr size_t kReservedNames = kMaxServices / 8;
// The names one connection may watch, and the longest wait it may ask for a change.
constexpr size_t kMaxWatchesPerConnection = 16;
constexpr std::chrono::milliseconds kMaxChangeWait{60000};

// Transactions the service manager answers. Each request begins with the interface token
// kServiceManagerDescriptor.
namespace manager_code {
constexpr uint32_t kFind = 1;      // String16 name -> object reference, null when absent
constexpr uint32_t kList = 2;      // nothing -> int32 count, then count String16 names
constexpr uint32_t kRegister = 3;  // String16 name, object reference -> nothing
// Watching names: the connection is told of every change of a name it watches.
constexpr uint32_t kWatch = 4;    // String16 name -> object reference now, null when absent
constexpr uint32_t kUnwatch = 5;  // String16 name -> nothing
// int32 wait in milliseconds -> String16 name, object reference now (null: gone), for the
// oldest change not told yet; TIMED_OUT when none comes within the wait.
constexpr uint32_t kNextChange = 6;
}  // namespace manager_code
extern const char* const kServiceManagerDescriptor;

// The socket name of the host with this token in process pid: "kelvo.host.<pid>.<token>", the
// token in 16 lower-case hexadecimal digits. The service manager registers a reference only
// when its socket name, pid and user are the registrant's own.
std::string hostSocketName(pid_t pid, uint64_t token);

// The largest request the service manager takes: a registration of the longest name with the
// longest reference is a few hundred bytes.
constexpr size_t kMaxManagerRequest = 4096;

// How long a client waits for any answer of the service manager.
constexpr std::chrono::milliseconds kManagerTimeout{2000};

}  // namespace kelvo
