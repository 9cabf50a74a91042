// SPDX-License-Identifier: MIT
// An engine's DNS answers: asked of its resolver on a bounded pool of threads within a deadline,
// kept for a bounded time.
#ifndef WEBPROXY_SRC_PAC_DNS_CACHE_H_
#define WEBPROXY_SRC_PAC_DNS_CACHE_H_

#include <chrono>
#include <list>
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
  // Threads that run the resolver, started as lookups need them and ended after 30 s without
  // one; lookups beyond them wait in a queue.
  static constexpr std::size_t kThreads = 4;

  explicit DnsCache(std::shared_ptr<ResolverIntf> resolver);
  // Lets the lookup threads go; one still inside the resolver ends when the resolver returns.
  ~DnsCache();
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  // The addresses of `host` (empty: it does not resolve), from the cache or from the resolver;
  // nothing when the resolver has not answered by `deadline`. The resolver runs on one of at
  // most kThreads threads, started as needed and left to finish alone when the deadline passes;
  // its answer is then dropped. A lookup still queued at its deadline is withdrawn. A
  // resolver that throws counts as "does not resolve". Names compare without regard to ASCII
  // case. When kMaxNames are cached the oldest goes. Thread-safe.
  std::optional<std::vector<std::string>> resolve(const std::string& host,
                                                  std::chrono::steady_clock::time_point deadline);

  // Drops every entry. Thread-safe.
  void clear();

 private:
  struct Entry {
    std::vector<std::string> addresses;
    std::chrono::steady_clock::time_point expires;
    std::list<std::string>::iterator age;
  };
  struct Lookups;

  void store(const std::string& key, const std::vector<std::string>& addresses);

  std::shared_ptr<Lookups> lookups_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::list<std::string> oldestFirst_;
};

}  // namespace webproxy::pac

#endif  // WEBPROXY_SRC_PAC_DNS_CACHE_H_
