// SPDX-License-Identifier: MIT
// The engine: a pool of helper processes holding one script, and the host's side of their
// conversations (DNS, the host's addresses, alerts, limits).
#include "webproxy/pac/engine.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pac/dns_cache.h"
#include "pac/helper_process.h"
#include "pac/locate.h"
#include "pac/my_ip.h"
#include "pac/protocol.h"
#include "url/url.h"

namespace webproxy::pac {

const char* describe(Status status) {
  switch (status) {
    case Status::Ok:
      return "ok";
    case Status::ScriptError:
      return "script error";
    case Status::Timeout:
      return "timeout";
    case Status::MemoryLimit:
      return "memory limit";
    case Status::BadAnswer:
      return "bad answer";
    case Status::HelperFailed:
      return "helper failed";
    case Status::NotLoaded:
      return "not loaded";
  }
  return "unknown";
}

namespace {

namespace proto = protocol;

// What one load or evaluation may pass to the diagnostics hook, and the names it may resolve:
// a script in a loop must not keep the host's thread busy in the hook or the resolver.
constexpr std::size_t kMaxNames = 20;

struct Outcome {
  Status status = Status::HelperFailed;
  std::string text;  // the answer when Ok, else the cause
  bool keepHelper = false;
};

// The time limit a conversation runs under, and how its message names it.
struct Limit {
  const char* what;
  std::chrono::milliseconds length;
  Deadline deadline;

  std::string passed() const {
    return std::string(what) + " took longer than " + std::to_string(length.count()) + " ms";
  }
};

proto::Clock localClock(std::chrono::system_clock::time_point moment) {
  const time_t t = std::chrono::system_clock::to_time_t(moment);
  tm parts{};
  localtime_r(&t, &parts);
  return proto::Clock{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                      parts.tm_min,         parts.tm_sec,     parts.tm_wday};
}

// `from + limit`, or the end of time when that does not fit (a limit of hours::max(), say).
Deadline after(Deadline from, std::chrono::milliseconds limit) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - from);
  return limit >= room ? Deadline::max() : from + limit;
}

// The process's spare helper: started with its engine up but no script, so that the next
// engine (or a replacement helper) only loads its script into it. At most one waits per
// process; the engine that takes it has its own thread start the next one. It belongs to the
// process that started it: a forked child gets a slot of its own and closes its copies of the
// inherited spare's descriptors, leaving the rest (a lock that a thread of the parent may have
// held at the fork) as it was. It ends with the process, whose exit closes its socket.
class Spare {
 public:
  // The current process's slot.
  static Spare& current() {
    Spare* slot = process.load(std::memory_order_acquire);
    const pid_t self = getpid();
    while (slot == nullptr || slot->owner_ != self) {
      if (slot != nullptr) {
        slot->descriptors_.closeAll();
      }
      auto fresh = std::make_unique<Spare>();
      fresh->inherited_ = slot;  // still reachable: it was never freed
      if (process.compare_exchange_strong(slot, fresh.get(), std::memory_order_acq_rel)) {
        return *fresh.release();
      }
    }
    return *slot;
  }

  // The spare, when one of `path` waits and is still alive, listed in `descriptors`. A spare
  // started before the host changed TZ is of no use: the helper takes its zone at its start.
  // One being started is waited for (by `deadline`): that costs less than starting another.
  std::unique_ptr<HelperProcess> take(const std::string& path, DescriptorList* descriptors,
                                      Deadline deadline) {
    std::unique_ptr<HelperProcess> helper;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      started_.wait_until(lock, deadline, [this] { return !starting_; });
      if (!helper_ || path_ != path || zone_ != HelperProcess::zone()) {
        return nullptr;
      }
      helper = std::move(helper_);
    }
    if (!helper->idle()) {
      helper->end(false);  // killed from outside, say: not worth a diagnostic
      return nullptr;
    }
    helper->relist(descriptors);
    return helper;
  }

  // Whether the caller is to start a spare of `path`: none waits and none is being started. A
  // spare of another helper executable gives way.
  bool claim(const std::string& path) {
    std::unique_ptr<HelperProcess> replaced;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string zone = HelperProcess::zone();
    if (starting_ || (helper_ && path_ == path && zone_ == zone)) {
      return false;
    }
    replaced = std::move(helper_);
    starting_ = true;
    path_ = path;
    zone_ = zone;
    return true;
  }

  // Starts the spare claim() gave the caller to start; false when it cannot.
  bool start(const std::string& path) {
    std::string error;
    std::unique_ptr<HelperProcess> helper = HelperProcess::start(path, &descriptors_, &error);
    std::lock_guard<std::mutex> lock(mutex_);
    starting_ = false;
    if (helper) {
      helper_ = std::move(helper);
    }
    started_.notify_all();
    return helper_ != nullptr;
  }

 private:
  static std::atomic<Spare*> process;

  const pid_t owner_ = getpid();
  DescriptorList descriptors_{2};  // before the helper: it unlists itself as it goes
  std::mutex mutex_;
  std::condition_variable started_;  // a start claimed has ended
  std::unique_ptr<HelperProcess> helper_;
  std::string path_;
  std::string zone_;
  bool starting_ = false;
  Spare* inherited_ = nullptr;
};

std::atomic<Spare*> Spare::process{nullptr};
}  // namespace

struct Engine::Impl {
  struct Pool;

  std::string name;
  std::string script;
  Options options;
  std::chrono::milliseconds callTimeout;
  std::string helperError;
  std::string helperPath;
  // The helpers of the process that uses the engine: replaced, never shared, after a fork.
  std::atomic<Pool*> processPool{nullptr};

  Impl(std::string_view scriptText, std::string scriptName, Options opts)
      : name(std::move(scriptName)),
        script(scriptText),
        options(std::move(opts)),
        callTimeout(options.callTimeout.count() > 0 ? options.callTimeout
                    : options.evaluationTimeout > std::chrono::milliseconds::max() / 2
                        ? std::chrono::milliseconds::max()
                        : 2 * options.evaluationTimeout),
        helperPath(pac::helperPath(options.helperPath, &helperError)) {
    if (options.maxHelpers == 0) {
      options.maxHelpers = 1;
    }
    if (!options.resolver) {
      options.resolver = systemResolver();
    }
  }
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void report(Diagnostic::Kind kind, const std::string& message) const {
    if (options.diagnostics) {
      options.diagnostics(Diagnostic{kind, name, message});
    }
  }

  Pool& currentPool();
  Outcome converse(Pool& pool, HelperProcess& helper, const std::string& frame,
                   const Limit& limit) const;
  Outcome startHelper(Pool& pool, std::unique_ptr<HelperProcess>* started) const;
};

// The helpers one process keeps for the engine, and the thread that starts them. Helpers start
// there, never on a caller's clock: an evaluation that finds none idle asks for one (while
// fewer than maxHelpers exist) and queues, within its call limit, for the next one free; a
// helper lost to a failure is replaced at once, whether or not anybody waits. Waiters are served
// in the order they came, so that a caller that comes back at once (one whose URL keeps looping,
// say) cannot pass those that waited while its evaluation ran.
struct Engine::Impl::Pool {
  // A caller in the queue: given a helper, or the failure of the start it waited for.
  struct Waiter {
    std::condition_variable served;
    std::unique_ptr<HelperProcess> helper;
    std::optional<Outcome> failure;
  };

  const Impl& impl;
  const pid_t owner = getpid();
  DescriptorList descriptors;  // before the helpers: they unlist themselves as they go
  DnsCache dns;

  std::mutex mutex;
  std::condition_variable work;  // a start is asked for, or the pool ends
  std::vector<std::unique_ptr<HelperProcess>> idle;
  std::deque<Waiter*> waiters;       // first come first
  std::size_t live = 0;              // helpers idle, lent out, being started or asked for
  std::size_t starts = 0;            // starts asked for and not begun
  bool spareWanted = false;          // the process's spare was taken: start the next one
  HelperProcess* loading = nullptr;  // the helper the thread is loading
  bool stopping = false;
  std::thread starter;
  Pool* inherited = nullptr;  // the pool of the process this one was forked from, left alone

  explicit Pool(const Impl& owning)
      : impl(owning),
        descriptors(2 * std::min<std::size_t>(owning.options.maxHelpers, 4096) + 4),
        dns(owning.options.resolver) {}

  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      if (loading != nullptr) {
        loading->interrupt();
      }
    }
    work.notify_all();
    if (starter.joinable()) {
      starter.join();
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Starts the thread unless it runs; `mutex` is held. False when it cannot.
  bool haveThread() {
    if (!starter.joinable()) {
      try {
        starter = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    return true;
  }

  // Asks the thread for one more helper; `mutex` is held. False when there is no thread.
  bool askForHelper() {
    if (!haveThread()) {
      return false;
    }
    ++live;
    ++starts;
    work.notify_one();
    return true;
  }

  // Asks the thread to start the process's next spare helper, after the engine's own helpers.
  void askForSpare() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!stopping && haveThread()) {
      spareWanted = true;
      work.notify_one();
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return stopping || starts > 0 || spareWanted; });
      if (stopping) {
        return;
      }
      if (starts == 0) {
        spareWanted = false;
        lock.unlock();
        if (Spare& spare = Spare::current(); spare.claim(impl.helperPath)) {
          spare.start(impl.helperPath);  // a spare that cannot start costs the next load nothing
        }
        lock.lock();
        continue;
      }
      --starts;
      lock.unlock();
      std::unique_ptr<HelperProcess> helper;
      Outcome outcome = impl.startHelper(*this, &helper);
      if (outcome.status != Status::Ok) {
        impl.report(Diagnostic::Kind::Error, "starting a helper failed: " + outcome.text);
      }
      lock.lock();
      if (outcome.status == Status::Ok) {
        offer(std::move(helper));
        continue;
      }
      // With no helper left or coming, the queue would wait in vain: it learns why.
      if (--live == 0) {
        for (Waiter* waiter : waiters) {
          waiter->failure = outcome;
          waiter->served.notify_one();
        }
        waiters.clear();
      }
    }
  }

  // Hands a free helper to the first waiter, else keeps it idle; `mutex` is held.
  void offer(std::unique_ptr<HelperProcess> helper) {
    if (waiters.empty()) {
      idle.push_back(std::move(helper));
      return;
    }
    Waiter* first = waiters.front();
    waiters.pop_front();
    first->helper = std::move(helper);
    first->served.notify_one();
  }

  // A free helper, or why there is none by `deadline`. A helper that died while idle (killed
  // from outside, say) is replaced rather than failing the evaluation.
  Outcome acquire(std::unique_ptr<HelperProcess>* helper, Deadline deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      std::unique_ptr<HelperProcess> candidate;
      if (!idle.empty()) {
        candidate = std::move(idle.back());
        idle.pop_back();
      } else {
        if (live < impl.options.maxHelpers && !askForHelper()) {
          return Outcome{Status::HelperFailed, "cannot start the engine's thread"};
        }
        Waiter me;
        waiters.push_back(&me);
        if (!me.served.wait_until(lock, deadline, [&] { return me.helper || me.failure; })) {
          waiters.erase(std::find(waiters.begin(), waiters.end(), &me));
          return Outcome{Status::Timeout, "no helper was free within the call's limit of " +
                                              std::to_string(impl.callTimeout.count()) + " ms"};
        }
        if (me.failure) {
          return std::move(*me.failure);
        }
        candidate = std::move(me.helper);
      }
      lock.unlock();
      if (candidate->idle()) {
        *helper = std::move(candidate);
        return Outcome{Status::Ok, {}, true};
      }
      const std::string ended = candidate->end(true);
      candidate.reset();
      impl.report(Diagnostic::Kind::Error,
                  "an idle helper ended (" + ended + "); starting another");
      lock.lock();
      --live;
    }
  }

  // Puts a helper back; null: it was lost, and a replacement is asked for.
  void release(std::unique_ptr<HelperProcess> helper) {
    std::lock_guard<std::mutex> lock(mutex);
    if (helper) {
      offer(std::move(helper));
      return;
    }
    --live;
    if (!stopping) {
      askForHelper();  // without a thread the next caller asks again
    }
  }
};

Engine::Impl::~Impl() {
  Pool* current = processPool.load();
  if (current != nullptr && current->owner == getpid()) {
    delete current;
  } else if (current != nullptr) {
    current->descriptors.closeAll();  // a forked child's: the parent's helpers are its own
  }
}

Engine::Impl::Pool& Engine::Impl::currentPool() {
  Pool* current = processPool.load(std::memory_order_acquire);
  const pid_t self = getpid();
  while (current == nullptr || current->owner != self) {
    // A first use, or the first in a forked child: the inherited pool's locks may be held by
    // threads that do not exist here, so it is left as it is but for its descriptors.
    if (current != nullptr) {
      current->descriptors.closeAll();
    }
    auto fresh = std::make_unique<Pool>(*this);
    fresh->inherited = current;
    if (processPool.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel)) {
      return *fresh.release();
    }
  }
  return *current;
}

// Sends `frame`, then serves the helper's questions until its Result or the deadline.
Outcome Engine::Impl::converse(Pool& pool, HelperProcess& helper, const std::string& frame,
                               const Limit& limit) const {
  std::string error;
  const auto failed = [&](HelperProcess::Failure failure) {
    if (failure == HelperProcess::Failure::Timeout) {
      helper.end(false);
      return Outcome{Status::Timeout, limit.passed()};
    }
    const std::string ended = helper.end(true);
    return Outcome{Status::HelperFailed, error + "; " + ended};
  };
  if (auto f = helper.send(frame, limit.deadline, &error); f != HelperProcess::Failure::None) {
    return failed(f);
  }
  std::size_t alerts = 0;
  std::size_t alertBytes = 0;
  bool alertsDropped = false;
  std::vector<std::string> names;  // distinct names asked in this conversation
  bool namesRefused = false;
  for (;;) {
    proto::HelperMessage message;
    if (auto f = helper.receive(limit.deadline, &message, &error);
        f != HelperProcess::Failure::None) {
      return failed(f);
    }
    if (auto* alert = std::get_if<proto::Alert>(&message)) {
      if (!alertsDropped && alerts < proto::kMaxAlerts &&
          alertBytes + alert->text.size() <= proto::kMaxAlertBytes) {
        ++alerts;
        alertBytes += alert->text.size();
        report(Diagnostic::Kind::Alert, alert->text);
      } else if (!alertsDropped) {
        alertsDropped = true;
        report(Diagnostic::Kind::Error, "further alerts dropped: at most " +
                                            std::to_string(proto::kMaxAlerts) + " alerts and " +
                                            std::to_string(proto::kMaxAlertBytes >> 10) +
                                            " KiB pass per load or evaluation");
      }
      continue;
    }
    if (auto* query = std::get_if<proto::Query>(&message)) {
      proto::Reply reply;
      if (query->kind == proto::Query::Kind::Resolve) {
        // A name with no ASCII form (or with a NUL) is unknown without asking.
        std::optional<std::string> ascii = url::asciiHostName(query->name);
        const bool known = ascii && std::find(names.begin(), names.end(), *ascii) != names.end();
        if (!ascii) {
          // reply.values stays empty: the name does not resolve
        } else if (!known && names.size() >= kMaxNames) {
          if (!namesRefused) {
            namesRefused = true;
            report(Diagnostic::Kind::Error,
                   "the script asked for more than " + std::to_string(kMaxNames) +
                       " names in one load or evaluation; the rest do not resolve");
          }
        } else {
          if (!known) {
            names.push_back(*ascii);
          }
          std::optional<std::vector<std::string>> addresses =
              pool.dns.resolve(*ascii, limit.deadline);
          if (!addresses) {
            helper.end(false);
            return Outcome{Status::Timeout, limit.passed() + " (resolving " + query->name + ")"};
          }
          reply.values = std::move(*addresses);
          if (reply.values.size() > proto::kMaxListItems) {
            reply.values.resize(proto::kMaxListItems);
          }
        }
      } else if (!options.myIpAddress.empty()) {
        reply.values.push_back(options.myIpAddress);
      } else if (query->kind == proto::Query::Kind::MyIp) {
        reply.values.push_back(defaultRouteAddress());
      } else {
        reply.values = interfaceAddresses();
      }
      if (auto f = helper.send(proto::encode(reply), limit.deadline, &error);
          f != HelperProcess::Failure::None) {
        return failed(f);
      }
      continue;
    }
    const auto& result = std::get<proto::Result>(message);
    switch (result.code) {
      case proto::Result::Code::Ok:
        return Outcome{Status::Ok, result.text, true};
      case proto::Result::Code::ScriptError:
        return Outcome{Status::ScriptError, result.text, true};
      case proto::Result::Code::BadAnswer:
        return Outcome{Status::BadAnswer, result.text, true};
      case proto::Result::Code::MemoryLimit:
        helper.end(false);
        return Outcome{Status::MemoryLimit, "the script passed its memory limit of " +
                                                std::to_string(options.memoryLimitBytes >> 20) +
                                                " MiB (" + result.text + ")"};
    }
  }
}

// A fresh helper with the script loaded, or the reason there is none. The pool's destruction
// interrupts the load.
Outcome Engine::Impl::startHelper(Pool& pool, std::unique_ptr<HelperProcess>* started) const {
  if (helperPath.empty()) {
    return Outcome{Status::HelperFailed, helperError};
  }
  const Limit limit{"loading the script", options.loadTimeout,
                    after(std::chrono::steady_clock::now(), options.loadTimeout)};
  std::string error;
  std::unique_ptr<HelperProcess> helper =
      Spare::current().take(helperPath, &pool.descriptors, limit.deadline);
  if (!helper) {
    helper = HelperProcess::start(helperPath, &pool.descriptors, &error);
  }
  if (!helper) {
    return Outcome{Status::HelperFailed, error};
  }
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.stopping) {
      return Outcome{Status::HelperFailed, "the engine is being destroyed"};
    }
    pool.loading = helper.get();
  }
  proto::Load load;
  load.memoryLimit = options.memoryLimitBytes;
  load.name = name.substr(0, proto::kMaxText);
  load.script = script;
  load.utcMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   options.now.value_or(std::chrono::system_clock::now()).time_since_epoch())
                   .count();
  Outcome outcome = converse(pool, *helper, proto::encode(load), limit);
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.loading = nullptr;
  }
  if (outcome.status == Status::Ok) {
    *started = std::move(helper);
    pool.askForSpare();
  }
  return outcome;
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() = default;

const std::string& Engine::name() const { return impl_->name; }

void Engine::clearDnsCache() const { impl_->currentPool().dns.clear(); }

std::unique_ptr<Engine> Engine::load(std::string_view scriptText, std::string name, Options options,
                                     std::string* error) {
  auto impl = std::make_unique<Impl>(scriptText, std::move(name), std::move(options));
  Outcome outcome;
  std::unique_ptr<HelperProcess> helper;
  if (scriptText.size() > proto::kMaxScript) {
    outcome = Outcome{Status::ScriptError, "the script is larger than " +
                                               std::to_string(proto::kMaxScript >> 20) + " MiB"};
  } else {
    outcome = impl->startHelper(impl->currentPool(), &helper);
  }
  if (outcome.status != Status::Ok) {
    impl->report(Diagnostic::Kind::Error, outcome.text);
    if (error != nullptr) {
      *error = std::move(outcome.text);
    }
    return nullptr;
  }
  Impl::Pool& pool = impl->currentPool();
  pool.live = 1;
  pool.idle.push_back(std::move(helper));
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Evaluation Engine::evaluate(std::string_view url) const {
  Impl& impl = *impl_;
  Evaluation evaluation;
  if (url.size() > proto::kMaxUrl) {
    evaluation.status = Status::ScriptError;
    evaluation.error = "the URL is longer than " + std::to_string(proto::kMaxUrl >> 20) + " MiB";
    impl.report(Diagnostic::Kind::Error, evaluation.error);
    return evaluation;
  }
  const url::ScriptUrl seen = url::scriptUrl(url, impl.options.fullUrls);
  Impl::Pool& pool = impl.currentPool();
  const Deadline callDeadline = after(std::chrono::steady_clock::now(), impl.callTimeout);
  std::unique_ptr<HelperProcess> helper;
  Outcome outcome = pool.acquire(&helper, callDeadline);
  if (outcome.status == Status::Ok) {
    const auto moment = impl.options.now.value_or(std::chrono::system_clock::now());
    proto::Evaluate request;
    request.url = seen.url;
    request.host = seen.host;
    request.utcMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
    request.local = localClock(moment);
    const Deadline now = std::chrono::steady_clock::now();
    const Deadline own = after(now, impl.options.evaluationTimeout);
    if (now >= callDeadline) {
      outcome = Outcome{Status::Timeout,
                        "no helper was free within the call's limit of " +
                            std::to_string(impl.callTimeout.count()) + " ms",
                        true};
    } else {
      const Limit limit = own <= callDeadline
                              ? Limit{"the evaluation", impl.options.evaluationTimeout, own}
                              : Limit{"the call", impl.callTimeout, callDeadline};
      outcome = impl.converse(pool, *helper, proto::encode(request), limit);
    }
    if (!outcome.keepHelper) {
      helper.reset();
    }
    pool.release(std::move(helper));
  }
  evaluation.status = outcome.status;
  if (outcome.status == Status::Ok) {
    evaluation.parsed = parseAnswer(outcome.text);
    evaluation.answer = std::move(outcome.text);
  } else {
    impl.report(Diagnostic::Kind::Error, outcome.text);
    evaluation.error = std::move(outcome.text);
  }
  return evaluation;
}

}  // namespace webproxy::pac
