// SPDX-License-Identifier: MIT
// The helper's confinement: resource limits and a seccomp filter, applied once the engine is up.
#ifndef WEBPROXY_SRC_PAC_HELPER_SANDBOX_H_
#define WEBPROXY_SRC_PAC_HELPER_SANDBOX_H_

#include <cstddef>
#include <string>

namespace webproxy::pac::helper {

// Leaves every capability (effective, permitted, inheritable, ambient and the bounding set) and,
// when running as root, root's ids for those of "nobody" (65534 where there is no such user; the
// helper stays root, without capabilities, where neither can be had). Called before any thread
// starts: capabilities belong to threads. False with *error set when a step fails.
bool dropPrivileges(std::string* error);

// Ends the helper when the host goes away, even while a script is running: a thread, started
// before the sandbox, that waits for the socket's hang-up.
void startHangupWatch();

// Limits the address space to what is mapped now plus `memoryLimit`, forbids new files, processes
// and core dumps, then installs a seccomp filter (applied to every thread) that kills the process
// on any system call outside the few the engine needs to run: no open, socket, connect, exec,
// fork or new thread. Returns false and sets *error when a step fails; the helper must not run a
// script then.
//
// Why "mapped now plus": the engine reserves address space it does not use at start, above all
// the JIT's code region and its threads' stacks. Measured with mozjs-102 on x86-64: about
// 2.4 GiB mapped when the sandbox goes on, about 30 MiB of it resident; a fixed limit small
// enough to mean anything would stop the engine from starting. The engine's own heap limit
// (JSGC_MAX_BYTES, the same figure) makes most scripts fail cleanly first; the address-space
// limit catches the memory the engine allocates outside its heap.
bool enterSandbox(std::size_t memoryLimit, std::string* error);

}  // namespace webproxy::pac::helper

#endif  // WEBPROXY_SRC_PAC_HELPER_SANDBOX_H_
