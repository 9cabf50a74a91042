// SPDX-License-Identifier: MIT
// A proxy auto-config script by URL or by auto-detection: its fetches over time, evaluated per URL.
#ifndef WEBPROXY_SRC_CONFIG_SCRIPT_RESOLVER_H_
#define WEBPROXY_SRC_CONFIG_SCRIPT_RESOLVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/script_fetcher.h"
#include "config/wpad.h"
#include "webproxy/pac/answer.h"
#include "webproxy/pac/engine.h"
#include "webproxy/system/system_proxies.h"

namespace webproxy::system::detail {

struct ScriptAnswer {
  bool ok = false;  // true: the script's own answer
  // What to try in order: the script's items when ok; on a failure one Direct item, or none at
  // all when the resolver is fail-closed.
  std::vector<webproxy::pac::ProxyItem> items;
  FailureKind failure = FailureKind::None;  // None exactly when ok
  std::string scriptUrl;  // the script concerned as messages show it; "" while none was found
  std::string error;      // why not, when !ok (English)
};

// The old way to give the retry delays: firstRetry, doubling after each further failure, up to
// lastRetry, which then repeats.
struct ScriptFetchOptions {
  FetchLimits limits;
  std::chrono::milliseconds firstRetry{30000};
  std::chrono::milliseconds lastRetry{600000};
};

struct ScriptResolverOptions {
  // Told of every failed fetch, load and evaluation (with its kind) and of the script's alert()
  // text (kind None) when the PAC options have no hook of their own. May be called from any
  // thread that calls into the resolver, never with a lock of the resolver held. Unset: nothing.
  std::function<void(const Diagnostic&)> diagnostics;
  // When the script is fetched again after a failure and after a success.
  ScriptSchedule schedule;
  // true: a failure gives an answer with no item at all (no way to connect is allowed), as a
  // mandatory script does; false: one Direct item.
  bool failClosed = false;
  WpadOptions wpad;    // auto-detection, for an empty script URL
  FetchLimits limits;  // each fetch
  // The time for the schedule; unset: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Called after a fetch other than the first put a new script or a new failure in effect: the
  // answers may now differ. Called on the thread that fetched, with no lock held.
  std::function<void()> changed;
  // true: a lookup that finds a retry or refetch overdue by more than a second runs it first,
  // so that a host that never calls runDue still gets them. Lookups that overlap that fetch do
  // not wait for it: they get the answers in effect. false: only runDue, networkChanged and
  // refresh fetch after the first lookup.
  bool lookupsRunDue = true;
};

// The life of one script: fetched (or detected) and loaded at the first lookup, which waits for
// it; after a failure, fetched again after each of schedule.retries in turn, then every
// schedule.retryAfterwards; after a success, every schedule.refetch, loaded only when its text
// changed (the same text keeps the engine, its helpers and their state). A fetch after the first
// puts its outcome in effect when it ends, a failure included: until then lookups keep getting
// the answers of the script (or the failure) in effect, without waiting. Each fetch that fails
// reports once; lookups in the meantime give the failure again without a new message.
//
// Thread-safe. runDue, networkChanged and refresh may block for a fetch and a load; they are
// meant for one thread of the host that watches nextDue(), the network and the script's file.
class ScriptResolver {
 public:
  using Clock = std::chrono::steady_clock;

  // scriptUrl: a file:, http:, https: or data: URL of a PAC script; empty: auto-detection (WPAD).
  // Nothing is fetched here.
  ScriptResolver(std::string scriptUrl, const webproxy::pac::Options& pacOptions,
                 ScriptResolverOptions options);
  // The same with a hook for the messages only, and the retry delays of `fetch`.
  ScriptResolver(std::string scriptUrl, const webproxy::pac::Options& pacOptions,
                 std::function<void(const std::string&)> diagnostics, WpadOptions wpad = {},
                 ScriptFetchOptions fetch = {});
  ~ScriptResolver();
  ScriptResolver(const ScriptResolver&) = delete;
  ScriptResolver& operator=(const ScriptResolver&) = delete;

  // The script's answer for `url` (UTF-8). ok=false with the failure's kind and message (each
  // evaluation's failure also reported) on a failed fetch (FetchFailed), load (LoadFailed),
  // evaluation (EvaluationTimeout; EvaluationError for a script error, its memory limit or a
  // failed helper) and on an answer with no usable item, empty or unreadable (BadAnswer). Items
  // the answer held but could not be read are reported and left out.
  ScriptAnswer resolve(const std::string& url) const;

  // When runDue has a fetch to run; Clock::time_point::max() before the first lookup.
  Clock::time_point nextDue() const;
  // Runs the retry or refetch that is due, if one is.
  void runDue();
  // The network changed: forgets the engine's cached DNS answers, and fetches (or detects) the
  // script again now, its retries starting over from the first delay. Before the first lookup
  // there is nothing to do: that lookup fetches.
  void networkChanged();
  // Fetches (reads) the script again now, for a file: script whose file changed, say. Nothing
  // before the first lookup.
  void refresh();

  // The local file of a file: script, to watch; "" for any other.
  std::string filePath() const;
  const std::string& scriptUrl() const;
  // The engine in effect, null while a failure is.
  std::shared_ptr<const webproxy::pac::Engine> engine() const;

 private:
  // What a fetch has to tell, told once no lock is held.
  struct Notice {
    std::optional<Diagnostic> diagnostic;
    bool changed = false;
  };
  // One fetch (or detection) and, when the text is new, load; puts the outcome in effect. Called
  // with fetchMutex_ held and mutex_ not held.
  Notice fetchLocked(bool first) const;
  void tell(const Notice& notice) const;
  Clock::time_point now() const;
  void report(FailureKind kind, const std::string& scriptUrl, const std::string& message) const;

  std::string scriptUrl_;
  webproxy::pac::Options pacOptions_;
  ScriptResolverOptions options_;

  mutable std::mutex fetchMutex_;  // one fetch at a time, held across it
  mutable std::mutex mutex_;       // what follows; never held across a fetch or an evaluation
  mutable bool started_ = false;   // the first fetch ended
  mutable std::shared_ptr<const webproxy::pac::Engine> engine_;
  mutable std::string text_;  // engine_'s script
  mutable std::string name_;  // the script's URL as shown, of engine_ or of the failure
  mutable FailureKind failure_ = FailureKind::None;  // while no engine is in effect
  mutable std::string failureMessage_;
  mutable std::size_t failures_ = 0;  // failed fetches in a row
  mutable Clock::time_point due_ = Clock::time_point::max();
};

}  // namespace webproxy::system::detail

#endif  // WEBPROXY_SRC_CONFIG_SCRIPT_RESOLVER_H_
