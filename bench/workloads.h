// SPDX-License-Identifier: MIT
// The inputs shared by the timed benchmarks and the instruction counts.
#ifndef WEBPROXY_BENCH_WORKLOADS_H_
#define WEBPROXY_BENCH_WORKLOADS_H_

#include <cstddef>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "webproxy/proxy_provider.h"

namespace bench {

// One proxy list and URL for the parser.
struct ParseWorkload {
  const char* name;
  std::wstring list;
  std::wstring url;
  // Where the floor's scan stops: a code unit first found in the applying
  // entry, before its host ends; for a list where nothing applies, a unit
  // found nowhere at all.
  wchar_t mark;
  // Filled in by checkParseWorkload: the expected host and how many code
  // units the floor's scan reads.
  std::wstring host;
  std::size_t scanned = 0;
};

// Every parser workload, checked: the library agrees with the split-first
// baseline and the mark fits. Aborts with a message otherwise.
std::vector<ParseWorkload> makeParseWorkloads();

// The floor of a parser workload: one wmemchr scan to the mark and one
// std::wstring of the host's length. Inline, so that the floor pays no call.
inline std::wstring parseFloor(const ParseWorkload& w) {
  const wchar_t* const at = std::wmemchr(w.list.data(), w.mark, w.list.size());
  return at != nullptr ? std::wstring(at, w.host.size()) : std::wstring();
}

// The manual server list of makeProvider's settings, and the extra types' lists.
extern const std::wstring kManualList;
extern const std::wstring kExtraLists[2];

// A provider with `types` (1 to 3) enabled proxy types: the manual one, after
// `types - 1` extra manual types of their own.
std::shared_ptr<webproxy::ProxyProvider> makeProvider(int types);

// `count` distinct URLs of 60 to 100 code units that share long prefixes, in
// random order (the same order on every run of one build).
std::vector<std::wstring> makeUrls(std::size_t count);

}  // namespace bench

#endif  // WEBPROXY_BENCH_WORKLOADS_H_
