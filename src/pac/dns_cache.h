// SPDX-License-Identifier: MIT
// An engine's DNS answers: asked of its resolver within a deadline, kept for a bounded time.
#ifndef WEBPROXY_SRC_PAC_DNS_CACHE_H_
#define WEBPROXY_SRC_PAC_DNS_CACHE_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webproxy/pac/resolver.h"

namespace webproxy::pac {

class DnsCache {
 public:
  static constexpr std::chrono::minutes kLifetime{5};
  static constexpr std::size_t kMaxNames = 1024;

  explicit DnsCache(std::shared_ptr<ResolverIntf> resolver) : resolver_(std::move(resolver)) {}

  // The addresses of `host` (empty: it does not resolve), from the cache or from the resolver;
  // nothing when the resolver has not answered by `deadline`. The resolver runs on a thread of
  // its own, which is left to finish alone when the deadline passes; its answer is then dropped.
  // A resolver that throws counts as "does not resolve". Names compare without regard to ASCII
  // case. Thread-safe.
  std::optional<std::vector<std::string>> resolve(const std::string& host,
                                                  std::chrono::steady_clock::time_point deadline);

  // Drops every entry. Thread-safe.
  void clear();

 private:
  struct Entry {
    std::vector<std::string> addresses;
    std::chrono::steady_clock::time_point expires;
  };

  std::shared_ptr<ResolverIntf> resolver_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace webproxy::pac

#endif  // WEBPROXY_SRC_PAC_DNS_CACHE_H_
