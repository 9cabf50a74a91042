// SPDX-License-Identifier: MIT
// The envelope around a compiled-code cache made at build time: which engine build it is for, and
// a checksum, so that a cache the running engine cannot use is recognised before the engine
// reads a byte of it.
#ifndef WEBPROXY_SRC_PAC_HELPER_STENCIL_CACHE_H_
#define WEBPROXY_SRC_PAC_HELPER_STENCIL_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace webproxy::pac::helper {

// A run of bytes; empty when data is null.
struct Bytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool empty() const { return size == 0; }
};

// The engine's decoder trusts its input, so the payload is checked here first: a truncated,
// altered or foreign cache must mean compiling from source, never a crash. The payload starts at
// a multiple of 16 bytes from the envelope's start (the engine may run bytecode in place).
std::vector<std::uint8_t> wrapCache(std::string_view buildId, Bytes payload);

// The payload when `envelope` is whole and was made for `buildId`; empty otherwise (an empty
// build id matches nothing: without one, no cache can be trusted).
Bytes unwrapCache(Bytes envelope, std::string_view buildId);

// A 64-bit checksum of `bytes` (not cryptographic: it finds damage, not forgery).
std::uint64_t checksum(Bytes bytes);

}  // namespace webproxy::pac::helper

#endif  // WEBPROXY_SRC_PAC_HELPER_STENCIL_CACHE_H_
