// SPDX-License-Identifier: MIT
// The script resolver: fetches on a schedule, a load per new text, an evaluation per URL.
#include "config/script_resolver.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace webproxy::system::detail {
namespace {

using webproxy::pac::ProxyItem;
using webproxy::pac::ProxyKind;
using webproxy::pac::Status;

// How late a due fetch may be before a lookup runs it in place of the host's thread.
constexpr std::chrono::seconds kOverdue{1};

// Picks the largest unit that divides the delay exactly, so nothing is rounded away: 7200000 ms
// gives "2 h", 90000 ms gives "90 s", 1500 ms stays "1500 ms". Zero is written "0 ms", since it
// would otherwise pass the hour test.
std::string seconds(std::chrono::milliseconds delay) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(delay);
  if (whole.count() == 0 || whole != delay) return std::to_string(delay.count()) + " ms";
  if (whole.count() % 3600 == 0) return std::to_string(whole.count() / 3600) + " h";
  if (whole.count() % 60 == 0) return std::to_string(whole.count() / 60) + " min";
  return std::to_string(whole.count()) + " s";
}

// A script's text for a message: quoted, control characters as '?', at most 200 bytes.
std::string quoted(std::string_view text) {
  constexpr std::size_t kMost = 200;
  std::string out = "\"";
  for (const char c : text.substr(0, kMost)) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there,
    // count as below 0x20 and turn into '?'.
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  }
  return out + (text.size() > kMost ? "\"..." : "\"");
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  // An empty text marks the first item reliably, because quoted() returns at least its two
  // quotation marks.
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + quoted(item);
  return text;
}

// `at` + `delay`, where a delay beyond the clock's range (or negative) means never.
std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point at,
                                            std::chrono::milliseconds delay) {
  using Clock = std::chrono::steady_clock;
  // In this order: the cast to the clock's unit overflows for delays beyond its range.
  if (delay.count() < 0 ||
      delay >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()) ||
      std::chrono::duration_cast<Clock::duration>(delay) >= Clock::time_point::max() - at) {
    // The largest time point stands for "never"; runDue and resolve test for it, and fetchLocked
    // words its message by it.
    return Clock::time_point::max();
  }
  return at + delay;
}

FailureKind kindOf(Status status) {
  switch (status) {
    case Status::Ok:
      return FailureKind::None;
    case Status::Timeout:
      return FailureKind::EvaluationTimeout;
    case Status::BadAnswer:
      return FailureKind::BadAnswer;
    case Status::ScriptError:
    case Status::MemoryLimit:
    case Status::HelperFailed:
    case Status::NotLoaded:
      break;
  }
  // Reached by the statuses that break above. The switch has no default, so a compiler that warns
  // about unhandled enumerators can point out a new Status.
  return FailureKind::EvaluationError;
}

// The old retry delays as a schedule: doubling from the first to the last, which then repeats.
ScriptResolverOptions fromOld(std::function<void(const std::string&)> diagnostics, WpadOptions wpad,
                              const ScriptFetchOptions& fetch) {
  // What is not set here keeps its default, so a resolver built this way is not fail-closed and
  // lets lookups run overdue fetches.
  ScriptResolverOptions options;
  if (diagnostics) {
    options.diagnostics = [hook = std::move(diagnostics)](const Diagnostic& diagnostic) {
      hook(diagnostic.message);
    };
  }
  options.schedule.retries.clear();
  constexpr auto kMost = std::chrono::milliseconds::max();
  // With 30 s and 600 s this gives 30, 60, 120, 240 and 480 s, and 600 s comes from
  // retryAfterwards. The limit of 32 entries ends the loop for a first delay of zero, which
  // doubling never raises; the test against kMost / 2 keeps the doubling from overflowing.
  for (std::chrono::milliseconds delay = fetch.firstRetry;
       delay < fetch.lastRetry && options.schedule.retries.size() < 32;
       delay = delay > kMost / 2 ? kMost : delay * 2) {
    options.schedule.retries.push_back(delay);
  }
  // When firstRetry is not below lastRetry the loop adds nothing, and the larger of the two is
  // used for every retry.
  options.schedule.retryAfterwards = std::max(fetch.firstRetry, fetch.lastRetry);
  options.wpad = std::move(wpad);
  options.limits = fetch.limits;
  return options;
}

}  // namespace

ScriptResolver::ScriptResolver(std::string scriptUrl, const webproxy::pac::Options& pacOptions,
                               ScriptResolverOptions options)
    : scriptUrl_(std::move(scriptUrl)), pacOptions_(pacOptions), options_(std::move(options)) {
  // Errors are reported here with their context and kind; the engine's own hook would report
  // them a second time, so only alert() text is passed on from it.
  if (!pacOptions_.diagnostics && options_.diagnostics) {
    // The hook is captured by value, so an engine that a caller of engine() keeps beyond the
    // resolver's life does not refer back to it.
    pacOptions_.diagnostics =
        [hook = options_.diagnostics](const webproxy::pac::Diagnostic& diagnostic) {
          if (diagnostic.kind == webproxy::pac::Diagnostic::Kind::Alert) {
            hook(Diagnostic{FailureKind::None, diagnostic.script,
                            "alert from " + diagnostic.script + ": " + diagnostic.message});
          }
        };
  }
}

ScriptResolver::ScriptResolver(std::string scriptUrl, const webproxy::pac::Options& pacOptions,
                               std::function<void(const std::string&)> diagnostics,
                               WpadOptions wpad, ScriptFetchOptions fetch)
    : ScriptResolver(std::move(scriptUrl), pacOptions,
                     fromOld(std::move(diagnostics), std::move(wpad), fetch)) {}

ScriptResolver::~ScriptResolver() = default;

const std::string& ScriptResolver::scriptUrl() const { return scriptUrl_; }

std::string ScriptResolver::filePath() const { return localFilePath(scriptUrl_); }

// Hands out shared ownership: the caller's engine stays alive even if a fetch replaces engine_
// meanwhile.
std::shared_ptr<const webproxy::pac::Engine> ScriptResolver::engine() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return engine_;
}

// Some callers hold mutex_ here, so a clock supplied in the options must not call back into the
// resolver.
ScriptResolver::Clock::time_point ScriptResolver::now() const {
  return options_.clock ? options_.clock() : Clock::now();
}

void ScriptResolver::report(FailureKind kind, const std::string& scriptUrl,
                            const std::string& message) const {
  if (options_.diagnostics) options_.diagnostics(Diagnostic{kind, scriptUrl, message});
}

// Works in three steps: get the text, compare it with the one in effect, then load and swap.
// mutex_ is taken only for the comparison and the swap, so lookups go on with the old outcome
// during the slow parts. fetchMutex_ keeps other fetches from changing engine_, text_ or name_ in
// between.
ScriptResolver::Notice ScriptResolver::fetchLocked(bool first) const {
  std::string name, text, error;
  FailureKind kind = FailureKind::None;
  if (scriptUrl_.empty()) {
    WpadResult detected = detectScript(options_.wpad, options_.limits);
    if (detected.ok) {
      name = std::move(detected.url);
      text = std::move(detected.text);
    } else {
      kind = FailureKind::FetchFailed;
      // name stays empty here, which is how an answer's scriptUrl comes to be "" when detection
      // finds nothing.
      error = std::move(detected.error);
    }
  } else {
    name = displayUrl(scriptUrl_);
    FetchResult fetched = fetchScript(scriptUrl_, options_.limits);
    if (fetched.ok) {
      text = std::move(fetched.text);
    } else {
      kind = FailureKind::FetchFailed;
      error = std::move(fetched.error);
    }
  }

  std::shared_ptr<const webproxy::pac::Engine> engine;
  if (kind == FailureKind::None) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // After a failure engine_ is null, so even an unchanged script is loaded anew. The name
      // counts too: detection may find the same text at another URL, and messages use the engine's
      // name.
      if (engine_ && text == text_ && name == name_) {
        // The same script: it stays loaded, and only the next refetch is scheduled.
        failures_ = 0;
        due_ = after(now(), options_.schedule.refetch);
        started_ = true;
        return {};
      }
    }
    std::string loadError;
    engine = webproxy::pac::Engine::load(text, name, pacOptions_, &loadError);
    if (!engine) {
      kind = FailureKind::LoadFailed;
      error = "loading the script " + name + ": " + loadError;
    }
  }

  bool changed = !first;
  std::string told, shownName;
  // The engine replaced, if any, is destroyed (its helpers killed) once the lock is released.
  std::shared_ptr<const webproxy::pac::Engine> retired;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set in the same locked section as the outcome, so no lookup can see started_ true with
    // neither an engine nor a failure in place.
    started_ = true;
    // The move leaves engine_ null, which is what the failure branch relies on. Lookups that
    // copied the pointer earlier finish on the old engine.
    retired = std::move(engine_);
    if (engine) {
      engine_ = std::move(engine);
      text_ = std::move(text);
      name_ = std::move(name);
      failure_ = FailureKind::None;
      failureMessage_.clear();
      failures_ = 0;
      due_ = after(now(), options_.schedule.refetch);
    } else {
      // Must run before failure_ and failureMessage_ are overwritten. A retry that fails just as
      // the last one did is reported again but is no change, since the answers stay the same.
      changed = changed && (retired || failure_ != kind || failureMessage_ != error);
      text_.clear();
      name_ = std::move(name);
      failure_ = kind;
      failureMessage_ = error;
      const std::vector<std::chrono::milliseconds>& retries = options_.schedule.retries;
      // The count is read before it is raised: with retries of 30 s and 60 s, the first failure
      // waits 30 s, the second 60 s, and the third and later ones retryAfterwards. Failed loads
      // count like failed fetches.
      const std::chrono::milliseconds delay =
          failures_ < retries.size() ? retries[failures_] : options_.schedule.retryAfterwards;
      ++failures_;
      due_ = after(now(), delay);
      shownName = name_;
      told = error + (options_.failClosed ? "; allowing no connection" : "; going direct") +
             (due_ == Clock::time_point::max() ? ", tried again only after a change"
                                               : ", next try in " + seconds(delay));
    }
  }
  Notice notice;
  if (!told.empty()) notice.diagnostic = Diagnostic{kind, shownName, told};
  notice.changed = changed;
  return notice;
}

void ScriptResolver::tell(const Notice& notice) const {
  // Runs after both mutexes are released, so the hooks may call the resolver again. The message
  // comes before the change notice.
  if (notice.diagnostic && options_.diagnostics) options_.diagnostics(*notice.diagnostic);
  if (notice.changed && options_.changed) options_.changed();
}

ScriptResolver::Clock::time_point ScriptResolver::nextDue() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return started_ ? due_ : Clock::time_point::max();
}

void ScriptResolver::runDue() {
  Notice notice;
  {
    // Lock order: fetchMutex_ before mutex_, and never waiting for fetchMutex_ while holding
    // mutex_. Taking them the other way round could deadlock with a fetch about to store its
    // outcome.
    const std::lock_guard<std::mutex> fetching(fetchMutex_);
    bool due = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Tested only once fetchMutex_ is held: a fetch that ended while this thread waited has
      // already moved due_, and is not repeated.
      due = started_ && due_ != Clock::time_point::max() && now() >= due_;
    }
    if (due) notice = fetchLocked(false);
  }
  tell(notice);
}

void ScriptResolver::networkChanged() {
  if (const std::shared_ptr<const webproxy::pac::Engine> current = engine()) {
    // Needed apart from the fetch below, since an unchanged script keeps its engine and with it
    // the old cached addresses.
    current->clearDnsCache();
  }
  Notice notice;
  {
    const std::lock_guard<std::mutex> fetching(fetchMutex_);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!started_) return;
      failures_ = 0;  // a new network: its failures start from the first delay
    }
    notice = fetchLocked(false);
  }
  tell(notice);
}

void ScriptResolver::refresh() {
  Notice notice;
  {
    const std::lock_guard<std::mutex> fetching(fetchMutex_);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!started_) return;
    }
    // Unlike networkChanged, this leaves failures_ alone, so a failed refresh moves one step
    // further along the retry delays.
    notice = fetchLocked(false);
  }
  tell(notice);
}

ScriptAnswer ScriptResolver::resolve(const std::string& url) const {
  Notice notice;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) {
      // The first lookup fetches; those that overlap it wait for it.
      lock.unlock();
      const std::lock_guard<std::mutex> fetching(fetchMutex_);
      lock.lock();
      // Read again after the wait: of several overlapping first lookups, one finds started_ still
      // false and fetches, and the others use its outcome.
      const bool first = !started_;
      lock.unlock();
      if (first) notice = fetchLocked(true);
    } else if (options_.lookupsRunDue && due_ != Clock::time_point::max() &&
               now() - due_ > kOverdue) {
      // For a fetch due at 100 s, a lookup at 100.5 s leaves it to the host, while one at 102 s
      // gets here.
      lock.unlock();
      // Another thread already fetching: this lookup takes what is in effect.
      const std::unique_lock<std::mutex> fetching(fetchMutex_, std::try_to_lock);
      if (fetching.owns_lock()) {
        lock.lock();
        // Another thread may have completed the fetch between the first test and the lock, which
        // moves due_ ahead.
        const bool due = now() >= due_;
        lock.unlock();
        if (due) notice = fetchLocked(false);
      }
    }
  }
  tell(notice);

  ScriptAnswer answer;
  std::shared_ptr<const webproxy::pac::Engine> engine;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Engine and name are copied under one lock so that they belong together; the evaluation then
    // runs on this copy without holding up a fetch.
    engine = engine_;
    answer.scriptUrl = name_;
    if (!engine) {
      answer.failure = failure_;
      answer.error = failureMessage_;
    }
  }
  // Fills in the shared answer and returns a copy of it; ok stays false and scriptUrl is kept. The
  // parameters are taken by value, so passing answer's own fields is fine.
  const auto failed = [&](FailureKind kind, std::string error) {
    answer.failure = kind;
    answer.error = std::move(error);
    answer.items.clear();
    if (!options_.failClosed) answer.items.push_back(ProxyItem{ProxyKind::Direct, "", 0});
    return answer;
  };
  // Not reported here, because the fetch that put this failure in effect has already told of it.
  if (!engine) return failed(answer.failure, answer.error);

  webproxy::pac::Evaluation evaluation = engine->evaluate(url);
  const std::string shown = displayUrl(url);  // no credentials in messages
  const char* const outcome = options_.failClosed ? "; allowing no connection" : "; going direct";
  if (!evaluation.ok()) {
    std::string error = engine->name() + " failed for " + shown + ": " +
                        webproxy::pac::describe(evaluation.status) +
                        (evaluation.error.empty() ? "" : " (" + evaluation.error + ")");
    // The outcome is added to the reported message only; the caller of resolve can tell it from
    // the items.
    report(kindOf(evaluation.status), answer.scriptUrl, error + outcome);
    return failed(kindOf(evaluation.status), std::move(error));
  }
  const std::string answered =
      engine->name() + " answered " + quoted(evaluation.answer) + " for " + shown;
  if (evaluation.parsed.items.empty()) {
    std::string error = answered + ": no proxy in it";
    report(FailureKind::BadAnswer, answer.scriptUrl, error + outcome);
    return failed(FailureKind::BadAnswer, std::move(error));
  }
  if (!evaluation.parsed.skipped.empty()) {
    // Kind None, because the lookup still succeeds with the items that could be read.
    report(FailureKind::None, answer.scriptUrl,
           answered + ": left out what could not be read: " + joined(evaluation.parsed.skipped));
  }
  answer.ok = true;
  answer.items = std::move(evaluation.parsed.items);
  return answer;
}

}  // namespace webproxy::system::detail
