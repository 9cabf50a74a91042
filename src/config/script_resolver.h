// SPDX-License-Identifier: MIT
// A proxy auto-config script by URL or by auto-detection: fetched once, evaluated per URL.
#ifndef WEBPROXY_SRC_CONFIG_SCRIPT_RESOLVER_H_
#define WEBPROXY_SRC_CONFIG_SCRIPT_RESOLVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/script_fetcher.h"
#include "config/wpad.h"
#include "webproxy/pac/answer.h"
#include "webproxy/pac/engine.h"

namespace webproxy::system::detail {

struct ScriptAnswer {
  bool ok = false;                              // false: go direct
  std::vector<webproxy::pac::ProxyItem> items;  // in the script's order, when ok
  std::string error;                            // why not, when !ok
};

// How a script is fetched, and when a failed one is tried again: 30 s after the first failure,
// then twice as long after each further one, up to 10 min.
struct ScriptFetchOptions {
  FetchLimits limits;
  std::chrono::milliseconds firstRetry{30000};
  std::chrono::milliseconds lastRetry{600000};
};

class ScriptResolver {
 public:
  // scriptUrl: a file:, http:, https: or data: URL of a PAC script; empty: auto-detection (WPAD).
  // `diagnostics` (may be empty) receives every failed fetch, load and evaluation, and the
  // script's alert() text when pacOptions has no diagnostics hook of its own. Nothing is fetched
  // here.
  ScriptResolver(std::string scriptUrl, const webproxy::pac::Options& pacOptions,
                 std::function<void(const std::string&)> diagnostics, WpadOptions wpad = {},
                 ScriptFetchOptions fetch = {});
  ~ScriptResolver();
  ScriptResolver(const ScriptResolver&) = delete;
  ScriptResolver& operator=(const ScriptResolver&) = delete;

  // The script's answer for `url` (UTF-8). The first call fetches (or detects) and loads the
  // script, which then serves every later call; calls that overlap it wait for it. After a
  // failed fetch or load, calls give that failure without trying again until the back-off has
  // passed; only each new try reports to the diagnostics. ok=false (with error, also sent to
  // the diagnostics) on a failed fetch, load or evaluation, and on an answer with no usable
  // item (empty or unreadable): the caller goes direct. Items the answer held but could not be
  // read are reported and left out. Thread-safe; the diagnostics hook is called with an
  // internal lock held and must not call back into this object.
  ScriptAnswer resolve(const std::string& url) const;

  const std::string& scriptUrl() const;

 private:
  // Fetches and loads the script; the lock is held.
  std::shared_ptr<const webproxy::pac::Engine> loadLocked() const;
  void report(const std::string& message) const;

  std::string scriptUrl_;
  webproxy::pac::Options pacOptions_;
  std::function<void(const std::string&)> diagnostics_;
  WpadOptions wpad_;
  ScriptFetchOptions fetch_;

  mutable std::mutex mutex_;
  mutable std::shared_ptr<const webproxy::pac::Engine> engine_;
  mutable std::string failure_;  // the last try's failure, while no engine is loaded
  mutable std::chrono::steady_clock::time_point retryAt_{};
  mutable std::chrono::milliseconds backOff_{0};
};

}  // namespace webproxy::system::detail

#endif  // WEBPROXY_SRC_CONFIG_SCRIPT_RESOLVER_H_
