// SPDX-License-Identifier: MIT
// Bounded-time, bounded-size caching of an engine's DNS answers over a bounded pool of threads.
#include "pac/dns_cache.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

namespace webproxy::pac {

namespace {

// One name asked: what the lookup thread and the waiting evaluation share.
struct Pending {
  std::string name;
  bool finished = false;
  std::vector<std::string> addresses;
};

// How long a lookup thread with nothing to do stays for the next name.
constexpr std::chrono::seconds kIdleLife{30};

}  // namespace

// The queue and its threads. The threads are detached and hold this alive, so that a resolver
// that never returns holds a thread, never the engine's destruction.
struct DnsCache::Lookups {
  std::shared_ptr<ResolverIntf> resolver;
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;
  std::deque<std::shared_ptr<Pending>> queue;
  std::size_t threads = 0;
  std::size_t waiting = 0;  // threads waiting for work
  bool stopping = false;

  void run(const std::shared_ptr<Lookups>& self) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      ++waiting;
      const bool woken = work.wait_for(lock, kIdleLife, [&] { return stopping || !queue.empty(); });
      --waiting;
      if (stopping || !woken) {
        --threads;
        return;
      }
      std::shared_ptr<Pending> pending = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      std::vector<std::string> addresses;
      try {
        addresses = self->resolver->resolve(pending->name);
      } catch (...) {
        addresses.clear();
      }
      lock.lock();
      pending->addresses = std::move(addresses);
      pending->finished = true;
      done.notify_all();
    }
  }
};

DnsCache::DnsCache(std::shared_ptr<ResolverIntf> resolver) : lookups_(std::make_shared<Lookups>()) {
  lookups_->resolver = std::move(resolver);
}

DnsCache::~DnsCache() {
  {
    std::lock_guard<std::mutex> lock(lookups_->mutex);
    lookups_->stopping = true;
  }
  lookups_->work.notify_all();
}

std::optional<std::vector<std::string>> DnsCache::resolve(
    const std::string& host, std::chrono::steady_clock::time_point deadline) {
  std::string key = host;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) {
      if (found->second.expires > std::chrono::steady_clock::now()) {
        return found->second.addresses;
      }
      oldestFirst_.erase(found->second.age);
      entries_.erase(found);
    }
  }

  auto pending = std::make_shared<Pending>();
  pending->name = key;
  Lookups& lookups = *lookups_;
  std::vector<std::string> addresses;
  {
    std::unique_lock<std::mutex> lock(lookups.mutex);
    lookups.queue.push_back(pending);
    if (lookups.waiting < lookups.queue.size() && lookups.threads < kThreads) {
      try {
        std::thread([self = lookups_] { self->run(self); }).detach();
        ++lookups.threads;
      } catch (const std::system_error&) {
        // No thread for now: the ones running serve the queue, or the deadline passes.
      }
    }
    lookups.work.notify_one();
    if (!lookups.done.wait_until(lock, deadline, [&] { return pending->finished; })) {
      const auto queued = std::find(lookups.queue.begin(), lookups.queue.end(), pending);
      if (queued != lookups.queue.end()) {
        lookups.queue.erase(queued);
      }
      return std::nullopt;
    }
    addresses = pending->addresses;
  }
  store(key, addresses);
  return addresses;
}

void DnsCache::store(const std::string& key, const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto expires = std::chrono::steady_clock::now() + kLifetime;
  if (auto found = entries_.find(key); found != entries_.end()) {
    found->second.addresses = addresses;
    found->second.expires = expires;
    oldestFirst_.splice(oldestFirst_.end(), oldestFirst_, found->second.age);
    return;
  }
  while (entries_.size() >= kMaxNames) {
    entries_.erase(oldestFirst_.front());
    oldestFirst_.pop_front();
  }
  oldestFirst_.push_back(key);
  entries_.emplace(key, Entry{addresses, expires, std::prev(oldestFirst_.end())});
}

void DnsCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  oldestFirst_.clear();
}

}  // namespace webproxy::pac
