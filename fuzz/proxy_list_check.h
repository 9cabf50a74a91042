// SPDX-License-Identifier: MIT
// Differential check of extractProxyFromUrl against a plain reading of the
// proxy list format, shared by the libFuzzer target and the corpus replay.
#ifndef WEBPROXY_FUZZ_PROXY_LIST_CHECK_H_
#define WEBPROXY_FUZZ_PROXY_LIST_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace webproxy::fuzzing {

struct ListAndUrl {
  std::wstring list;
  std::wstring url;
};

// Turns fuzzer bytes into a proxy list and a URL. Printable ASCII stands for
// itself, so corpus files stay readable; control bytes and most bytes above
// 0x7F stand for the characters and fragments the parser cares about
// (separators, "=", ":", "://", brackets, signs, digits, white space, NUL,
// code units above U+FFFF, scheme names). 0xFE takes the next four bytes as one
// raw code unit; the first 0xFF ends the list and starts the URL (without one
// the URL is "http://example.com/").
ListAndUrl decodeInput(const std::uint8_t* data, std::size_t size);

struct HostPort {
  std::wstring host;
  int port = 0;
};

// The host and port that the format's rules give for `list` and `url`, worked
// out the slow, obvious way: split into entries first, then plain searches.
HostPort expectedProxy(const std::wstring& list, const std::wstring& url);

// Compares extractProxyFromUrl with expectedProxy; on a mismatch prints both
// inputs and both answers to stderr and aborts.
void checkProxyList(const std::wstring& list, const std::wstring& url);

}  // namespace webproxy::fuzzing

#endif  // WEBPROXY_FUZZ_PROXY_LIST_CHECK_H_
