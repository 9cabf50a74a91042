// SPDX-License-Identifier: MIT
// Bringing the engine up from code compiled at build time: the engine's self-hosted library and
// the PAC runtime, each decoded from a cache when the cache was made for the engine build this
// process runs, else compiled from source as without one.
#ifndef WEBPROXY_SRC_PAC_HELPER_STARTUP_H_
#define WEBPROXY_SRC_PAC_HELPER_STARTUP_H_

#include <jsapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pac/helper/stencil_cache.h"

namespace webproxy::pac::helper {

// The identity of the engine library in this process: its version and the build id its linker
// gave it. Empty when the library carries no build id; no cache is used then.
const std::string& engineBuildId();

// Gives the engine the identity above (for the header of the code it encodes and the check of
// the code it decodes). Before the first context.
void registerEngineBuildId();

// Runs the engine's background work (GC sweeping and freeing, off-thread JIT compilation) on
// `count` threads of the helper's own, and returns once every one of them is through its start:
// a thread's first system calls are ones the sandbox refuses. After JS_Init, before the first
// context. False when a thread cannot be started.
bool startEngineThreads(unsigned count);

// What a cache of the PAC runtime is made for: the engine build and the runtime's text.
std::string runtimeCacheId();

// JS::InitSelfHostedCode from `cache` (an envelope, stencil_cache.h) when the engine takes it;
// *fromCache tells whether it did. False when the engine cannot start at all.
bool initSelfHosted(JSContext* cx, Bytes cache, bool* fromCache);

// Runs the PAC runtime in the current realm, from `cache` when the engine takes it; its
// completion value goes to `result`. False with the exception pending when it fails.
bool runRuntime(JSContext* cx, Bytes cache, JS::MutableHandleValue result, bool* fromCache);

// For the build-time generator: the self-hosted code compiled afresh (on a context that has not
// initialised it) and the runtime compiled (in a realm), each in its envelope.
bool makeSelfHostedCache(JSContext* cx, std::vector<std::uint8_t>* envelope);
bool makeRuntimeCache(JSContext* cx, std::vector<std::uint8_t>* envelope);

}  // namespace webproxy::pac::helper

#endif  // WEBPROXY_SRC_PAC_HELPER_STARTUP_H_
