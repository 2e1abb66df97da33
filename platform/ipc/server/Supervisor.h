// What a daemon takes from the system that supervises it, and what it tells it, through the
// environment: a listening socket held across restarts (LISTEN_PID, LISTEN_FDS) and the news
// that the daemon is ready (NOTIFY_SOCKET). Each is absent when nobody supervises the daemon.
#pragma once

#include <string>

namespace kelvo {

// The listening socket passed to this process as descriptor 3, made non-blocking and
// close-on-exec, or -1 when none was passed; the variables are removed from the environment.
// A socket passed but unfit (not one, not a listening Unix stream socket, not bound to the
// abstract name abstractName) gives -2 and what is wrong in *problem.
int inheritedListener(const std::string& abstractName, std::string* problem);

// Sends "READY=1" to the supervisor, when there is one. False, with errno set, when it cannot.
bool notifyReady();

}  // namespace kelvo
