// SPDX-License-Identifier: MIT
// The helper's confinement: resource limits and a seccomp filter, applied once the engine is up.
#ifndef WEBPROXY_SRC_PAC_HELPER_SANDBOX_H_
#define WEBPROXY_SRC_PAC_HELPER_SANDBOX_H_

#include <cstddef>
#include <string>

namespace webproxy::pac::helper {

// Ends the helper when the host goes away, even while a script is running: a thread, started
// before the sandbox, that waits for the socket's hang-up.
void startHangupWatch();

// Limits the address space to what is mapped now plus `memoryLimit`, forbids new files, processes
// and core dumps, then installs a seccomp filter (applied to every thread) that kills the process
// on any system call outside the few the engine needs to run: no open, socket, connect, exec,
// fork or new thread. Returns false and sets *error when a step fails; the helper must not run a
// script then.
bool enterSandbox(std::size_t memoryLimit, std::string* error);

}  // namespace webproxy::pac::helper

#endif  // WEBPROXY_SRC_PAC_HELPER_SANDBOX_H_
