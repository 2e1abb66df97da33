// New namespaces for a process, for root and for anyone else.
#pragma once

namespace kelvo {

// Moves this process into new namespaces of the kinds given (CLONE_NEW* flags): directly as
// root, and otherwise (or when root may not, as in some containers) inside a user namespace
// of its own, as its root, with its own user and group mapped to root there. The process must
// have one thread. Returns 0, or the errno of the failure.
int enterNamespaces(int kinds);

}  // namespace kelvo
