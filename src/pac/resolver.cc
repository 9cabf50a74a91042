// SPDX-License-Identifier: MIT
// The system resolver (getaddrinfo) and a resolver pinned to a fixed table of names.
#include "webproxy/pac/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace webproxy::pac {
namespace {

// Only the ASCII letters change, whatever the locale; other bytes, such as those of UTF-8, stay as
// they are.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

class SystemResolver final : public ResolverIntf {
 public:
  // A failed lookup gives an empty list, so callers can't tell an error from a name without
  // addresses.
  std::vector<std::string> resolve(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
    addrinfo* found = nullptr;
    std::vector<std::string> addresses;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
      return addresses;
    }
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = nullptr;
      if (a->ai_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      } else if (a->ai_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      }
      // Other address families leave raw null and are skipped. A linear search drops repeats while
      // keeping the order getaddrinfo chose.
      if (raw != nullptr && inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr &&
          std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
        addresses.emplace_back(text);
      }
    }
    // The texts are already copied into strings, so the list can go. The early return above skips
    // this because a failed getaddrinfo leaves no list to free.
    freeaddrinfo(found);
    return addresses;
  }
};

class PinnedResolver final : public ResolverIntf {
 public:
  explicit PinnedResolver(std::map<std::string, std::vector<std::string>> names) {
    for (auto& entry : names) {
      // emplace keeps the first of two names that differ only in case. The source map sorts by
      // bytes, so "A.example" comes before "a.example" and its addresses win.
      names_.emplace(lower(entry.first), std::move(entry.second));
    }
  }
  std::vector<std::string> resolve(const std::string& host) override {
    const auto found = names_.find(lower(host));
    // A name outside the table gives an empty list; it is not passed on to the system resolver.
    return found == names_.end() ? std::vector<std::string>() : found->second;
  }

 private:
  std::map<std::string, std::vector<std::string>> names_;  // read-only after construction
};

}  // namespace

std::shared_ptr<ResolverIntf> systemResolver() {
  // One instance serves all callers, as the class has no state; the static is initialised once
  // even when threads race here.
  static const std::shared_ptr<ResolverIntf> kSystem = std::make_shared<SystemResolver>();
  return kSystem;
}

std::shared_ptr<ResolverIntf> pinnedResolver(
    std::map<std::string, std::vector<std::string>> names) {
  return std::make_shared<PinnedResolver>(std::move(names));
}

}  // namespace webproxy::pac
