// SPDX-License-Identifier: MIT
// Bounded-time, bounded-size caching of an engine's DNS answers.
#include "pac/dns_cache.h"

#include <condition_variable>
#include <thread>

namespace webproxy::pac {
namespace {

// What the lookup thread and the waiting evaluation share; whichever lets go last frees it.
struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::vector<std::string> addresses;
};

}  // namespace

std::optional<std::vector<std::string>> DnsCache::resolve(
    const std::string& host, std::chrono::steady_clock::time_point deadline) {
  std::string key = host;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) {
      if (found->second.expires > now) {
        return found->second.addresses;
      }
      entries_.erase(found);
    }
  }

  auto pending = std::make_shared<Pending>();
  try {
    std::thread([resolver = resolver_, key, pending] {
      std::vector<std::string> addresses;
      try {
        addresses = resolver->resolve(key);
      } catch (...) {
        addresses.clear();
      }
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->addresses = std::move(addresses);
      pending->finished = true;
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to run it on: as good as no answer in time
  }
  std::vector<std::string> addresses;
  {
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->done.wait_until(lock, deadline, [&] { return pending->finished; })) {
      return std::nullopt;
    }
    addresses = pending->addresses;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() >= kMaxNames) {
    const auto at = std::chrono::steady_clock::now();
    for (auto i = entries_.begin(); i != entries_.end();) {
      i = i->second.expires <= at ? entries_.erase(i) : std::next(i);
    }
    if (entries_.size() >= kMaxNames) {
      entries_.clear();
    }
  }
  entries_[key] = Entry{addresses, std::chrono::steady_clock::now() + kLifetime};
  return addresses;
}

void DnsCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

}  // namespace webproxy::pac
