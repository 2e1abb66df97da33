// A private session: a service manager and one command in network and process namespaces of
// their own, everything stopped when the command ends.
#pragma once

#include <functional>
#include <string>

namespace kelvo {

// The status kelvo-session exits with when it fails itself; 126 and 127 are a command that
// cannot be run and one that is not found, as a shell reports them.
constexpr int kSessionFailed = 125;

// Moves this process into a new network namespace: in a user namespace of its own, as its
// root, when it is not root already. False, with the reason printed, when that is not allowed.
bool enterPrivateNamespaces();

// Starts the service manager at managerPath, waits for it to be ready, runs command (argv,
// null-terminated; searched in PATH) and waits for it. Then stops every process left in the
// namespace, the service manager with them, with SIGTERM, and after a grace period with
// SIGKILL. Returns the command's exit status, or 128 and the signal number that ended it.
// Meant to run as the first process of a new process namespace, which it reaps for; it makes a
// mount namespace of its own, for a /proc of the process namespace.
int runSession(const std::string& managerPath, char** command);

// Forks the first process of a new process namespace to run body in, passes SIGTERM and
// SIGHUP on to it and leaves SIGINT and SIGQUIT from the terminal to the command; returns the
// child's exit status, which is body's result.
int runAsFirstProcess(const std::function<int()>& body);

}  // namespace kelvo
