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

// What one load or evaluation has passed to the diagnostics hook and asked the resolver.
struct Share {
  std::size_t alerts = 0;
  std::size_t alertBytes = 0;
  bool alertsDropped = false;
  std::vector<std::string> names;  // distinct names asked
  bool namesRefused = false;
};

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

  struct Line;
  struct Call;

  Pool& currentPool();
  void noteAlert(Share& share, const proto::Alert& alert) const;
  std::optional<proto::Reply> answer(Pool& pool, Share& share, const proto::Query& query,
                                     Deadline deadline) const;
  Outcome converse(Pool& pool, HelperProcess& helper, const std::string& frame,
                   const Limit& limit) const;
  Outcome startHelper(Pool& pool, std::unique_ptr<HelperProcess>* started) const;
  std::optional<Outcome> evaluateOn(Pool& pool, const std::shared_ptr<Line>& line,
                                    proto::Evaluate request, Deadline callDeadline,
                                    bool* again) const;
};

// A call sent to a helper: its id, and what the line's reader hands it.
struct Engine::Impl::Call {
  std::uint32_t id = 0;
  std::condition_variable wake;
  std::deque<proto::HelperMessage> inbox;
  std::optional<Outcome> outcome;  // decided for it: its evaluation's limit passed, the helper lost
  bool retry = false;              // lost with the helper before it ran: to be sent again
};

// One helper and the calls in flight on it. Each call sends its own Evaluate at once; the helper
// runs them in the order they came. Whichever waiting call finds nobody reading reads for all,
// handing each message to its call, until its own answer comes; then another waiting call
// takes over. A call that passes its limit while its evaluation runs kills the helper: the
// calls behind it never ran and are sent again elsewhere, and the last one out gives the line
// back to the pool, whose thread starts another.
struct Engine::Impl::Line {
  Line(std::unique_ptr<HelperProcess> started, std::atomic<std::size_t>* retries)
      : helper(std::move(started)), retrying(retries) {}

  std::unique_ptr<HelperProcess> helper;
  std::atomic<std::size_t>* retrying;  // the pool's count of calls to send again
  std::mutex mutex;                 // after the pool's, before none; `writing` is taken before it
  std::mutex writing;               // whole frames, one writer at a time
  std::deque<Call*> calls;          // in flight
  std::deque<std::uint32_t> order;  // ids sent and not answered, in the order the helper runs them
  // Calls given this line by the pool and not yet out, for the pool to read without this lock.
  std::atomic<std::size_t> load{0};
  bool reading = false;
  bool doomed = false;            // killed or lost: takes no more calls
  std::atomic<bool> lost{false};  // doomed, for the pool to read without this lock
  bool retired = false;
  std::string cause;  // why it is doomed
  std::uint32_t lastId = 0;
  Deadline headStarted;  // when the helper began the evaluation of order.front()

  // Dooms the line and kills its helper, failing every call not yet decided; `mutex` is held.
  void kill(const std::string& why) {
    if (!doomed) {
      doomed = true;
      cause = why;
      helper->interrupt();
    }
    lost = true;
    // The evaluation running fails with the helper; those behind it never ran, and go again.
    const std::uint32_t running = order.empty() ? 0 : order.front();
    for (Call* call : calls) {
      if (!call->outcome && call->id == running) {
        call->outcome = Outcome{Status::HelperFailed, cause};
      } else if (!call->outcome && !call->retry) {
        call->retry = true;
        ++*retrying;
      }
      call->wake.notify_one();
    }
  }

  // Whether `id` is the evaluation the helper runs; `mutex` is held.
  bool runs(std::uint32_t id) const { return !order.empty() && order.front() == id; }

  // Leaves a call that passed its limit: the helper is killed when it runs it, else the call is
  // withdrawn (the helper still runs it later, for nobody); `mutex` is held.
  void passed(Call& call, Outcome outcome) {
    call.outcome = std::move(outcome);
    if (runs(call.id)) {
      kill("the helper was killed: another call passed its limit");
    }
  }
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
    std::shared_ptr<Line> line;
    std::optional<Outcome> failure;
  };

  const Impl& impl;
  const pid_t owner = getpid();
  DescriptorList descriptors;  // before the helpers: they unlist themselves as they go
  DnsCache dns;

  std::mutex mutex;
  std::condition_variable work;              // a start is asked for, or the pool ends
  std::vector<std::shared_ptr<Line>> lines;  // the helpers that take calls
  // Calls lost with a helper before they ran, not yet sent again: new calls wait behind them,
  // so that one that comes back at once (a URL that keeps looping, say) cannot pass them.
  std::atomic<std::size_t> retrying{0};
  std::condition_variable retried;
  std::deque<Waiter*> waiters;       // first come first, while there is no line
  std::size_t live = 0;              // lines, and helpers being started or asked for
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

  // Adds a started helper's line and sends the first waiter to it, and every waiter when no
  // other helper is coming; `mutex` is held.
  void offer(std::unique_ptr<HelperProcess> helper) {
    auto line = std::make_shared<Line>(std::move(helper), &retrying);
    lines.push_back(line);
    const bool last = lines.size() == live;
    while (!waiters.empty()) {
      Waiter* first = waiters.front();
      waiters.pop_front();
      first->line = line;
      first->served.notify_one();
      if (!last) {
        break;
      }
    }
  }

  // Why a call found no helper within its limit.
  Outcome noHelperInTime() const {
    return Outcome{Status::Timeout, "no helper was free within the call's limit of " +
                                        std::to_string(impl.callTimeout.count()) + " ms"};
  }

  // Queues the call until a line is handed to it (into `line`), or returns why none came by
  // `deadline`; `lock` holds `mutex`.
  std::optional<Outcome> awaitLine(std::unique_lock<std::mutex>& lock, Deadline deadline,
                                   std::shared_ptr<Line>* line) {
    Waiter me;
    waiters.push_back(&me);
    if (!me.served.wait_until(lock, deadline, [&] { return me.line || me.failure; })) {
      waiters.erase(std::find(waiters.begin(), waiters.end(), &me));
      return noHelperInTime();
    }
    if (me.failure) {
      return std::move(me.failure);
    }
    *line = std::move(me.line);
    return std::nullopt;
  }

  // The line with the fewest calls in flight (while helpers are fewer than maxHelpers and all
  // busy, one more is asked for), or why there is none by `deadline`. A helper that died with
  // no call in flight (killed from outside, say) is replaced rather than failing the evaluation.
  Outcome acquire(std::shared_ptr<Line>* line, Deadline deadline, bool again) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!again && !retried.wait_until(lock, deadline, [this] { return retrying.load() == 0; })) {
      return noHelperInTime();
    }
    for (;;) {
      std::shared_ptr<Line> best;
      for (const std::shared_ptr<Line>& candidate : lines) {
        if (candidate->lost.load()) {
          continue;  // its last call gives it back
        }
        if (!best || candidate->load.load() < best->load.load()) {
          best = candidate;
        }
      }
      if (!best) {
        if (live < impl.options.maxHelpers && !askForHelper()) {
          return Outcome{Status::HelperFailed, "cannot start the engine's thread"};
        }
        std::shared_ptr<Line> handed;  // the loop picks the least busy again, this one included
        if (std::optional<Outcome> failed = awaitLine(lock, deadline, &handed)) {
          return std::move(*failed);
        }
        continue;
      }
      if (best->load.load() > 0) {
        // All busy: while more may start, the call waits for the first line free or started,
        // else it queues on the least busy (its helper runs the calls it has in turn).
        if (live < impl.options.maxHelpers) {
          if (askForHelper()) {
            best.reset();
          }
        } else if (waiters.empty()) {
          *line = std::move(best);
          ++(*line)->load;  // before the pool's lock goes: the next call sees it busy
          return Outcome{Status::Ok, {}, true};
        } else {
          best.reset();
        }
        if (!best) {
          if (std::optional<Outcome> failed = awaitLine(lock, deadline, line)) {
            return std::move(*failed);
          }
          ++(*line)->load;  // before the pool's lock goes: the next call sees it busy
          return Outcome{Status::Ok, {}, true};
        }
        *line = std::move(best);
        ++(*line)->load;  // before the pool's lock goes: the next call sees it busy
        return Outcome{Status::Ok, {}, true};
      }
      {
        std::lock_guard<std::mutex> held(best->mutex);
        if (!best->doomed && best->calls.empty() && !best->helper->idle()) {
          best->doomed = true;
          best->lost = true;
          best->retired = true;
        }
      }
      if (!best->retired) {
        *line = std::move(best);
        ++(*line)->load;  // before the pool's lock goes: the next call sees it busy
        return Outcome{Status::Ok, {}, true};
      }
      lines.erase(std::find(lines.begin(), lines.end(), best));
      --live;
      lock.unlock();
      const std::string ended = best->helper->end(true);
      impl.report(Diagnostic::Kind::Error,
                  "an idle helper ended (" + ended + "); starting another");
      lock.lock();
    }
  }

  // A call lost with its helper has been sent again, or has given up.
  void resent() {
    std::lock_guard<std::mutex> lock(mutex);
    if (--retrying == 0) {
      retried.notify_all();
    }
  }

  // A line with no call left: the first waiter takes it.
  void free(const std::shared_ptr<Line>& line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!waiters.empty()) {
      Waiter* first = waiters.front();
      waiters.pop_front();
      first->line = line;
      first->served.notify_one();
    }
  }

  // Takes back a line whose helper is lost, and asks for a replacement.
  void retire(const std::shared_ptr<Line>& line) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = std::find(lines.begin(), lines.end(), line);
    if (found == lines.end()) {
      return;
    }
    lines.erase(found);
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

void Engine::Impl::noteAlert(Share& share, const proto::Alert& alert) const {
  if (!share.alertsDropped && share.alerts < proto::kMaxAlerts &&
      share.alertBytes + alert.text.size() <= proto::kMaxAlertBytes) {
    ++share.alerts;
    share.alertBytes += alert.text.size();
    report(Diagnostic::Kind::Alert, alert.text);
  } else if (!share.alertsDropped) {
    share.alertsDropped = true;
    report(Diagnostic::Kind::Error,
           "further alerts dropped: at most " + std::to_string(proto::kMaxAlerts) + " alerts and " +
               std::to_string(proto::kMaxAlertBytes >> 10) + " KiB pass per load or evaluation");
  }
}

// The Reply to `query`; nothing when resolving its name passed `deadline`.
std::optional<proto::Reply> Engine::Impl::answer(Pool& pool, Share& share,
                                                 const proto::Query& query,
                                                 Deadline deadline) const {
  proto::Reply reply;
  reply.id = query.id;
  if (query.kind == proto::Query::Kind::Resolve) {
    // A name with no ASCII form (or with a NUL) is unknown without asking.
    std::optional<std::string> ascii = url::asciiHostName(query.name);
    const bool known =
        ascii && std::find(share.names.begin(), share.names.end(), *ascii) != share.names.end();
    if (!ascii) {
      // reply.values stays empty: the name does not resolve
    } else if (!known && share.names.size() >= kMaxNames) {
      if (!share.namesRefused) {
        share.namesRefused = true;
        report(Diagnostic::Kind::Error,
               "the script asked for more than " + std::to_string(kMaxNames) +
                   " names in one load or evaluation; the rest do not resolve");
      }
    } else {
      if (!known) {
        share.names.push_back(*ascii);
      }
      std::optional<std::vector<std::string>> addresses = pool.dns.resolve(*ascii, deadline);
      if (!addresses) {
        return std::nullopt;
      }
      reply.values = std::move(*addresses);
      if (reply.values.size() > proto::kMaxListItems) {
        reply.values.resize(proto::kMaxListItems);
      }
    }
  } else if (!options.myIpAddress.empty()) {
    reply.values.push_back(options.myIpAddress);
  } else if (query.kind == proto::Query::Kind::MyIp) {
    reply.values.push_back(defaultRouteAddress());
  } else {
    reply.values = interfaceAddresses();
  }
  return reply;
}

// The outcome a Result gives.
Outcome resultOutcome(const proto::Result& result, std::size_t memoryLimitBytes) {
  switch (result.code) {
    case proto::Result::Code::Ok:
      return Outcome{Status::Ok, result.text, true};
    case proto::Result::Code::ScriptError:
      return Outcome{Status::ScriptError, result.text, true};
    case proto::Result::Code::BadAnswer:
      return Outcome{Status::BadAnswer, result.text, true};
    case proto::Result::Code::MemoryLimit:
      break;
  }
  return Outcome{Status::MemoryLimit, "the script passed its memory limit of " +
                                          std::to_string(memoryLimitBytes >> 20) + " MiB (" +
                                          result.text + ")"};
}

// Sends `frame` (a Load), then serves the helper's questions until its Result or the deadline.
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
  Share share;
  for (;;) {
    proto::HelperMessage message;
    if (auto f = helper.receive(limit.deadline, &message, &error);
        f != HelperProcess::Failure::None) {
      return failed(f);
    }
    if (proto::idOf(message) != 0) {
      error = "the helper broke the protocol: an id during a load";
      return failed(HelperProcess::Failure::Broken);
    }
    if (auto* alert = std::get_if<proto::Alert>(&message)) {
      noteAlert(share, *alert);
      continue;
    }
    if (auto* query = std::get_if<proto::Query>(&message)) {
      std::optional<proto::Reply> reply = answer(pool, share, *query, limit.deadline);
      if (!reply) {
        helper.end(false);
        return Outcome{Status::Timeout, limit.passed() + " (resolving " + query->name + ")"};
      }
      if (auto f = helper.send(proto::encode(*reply), limit.deadline, &error);
          f != HelperProcess::Failure::None) {
        return failed(f);
      }
      continue;
    }
    Outcome outcome = resultOutcome(std::get<proto::Result>(message), options.memoryLimitBytes);
    if (!outcome.keepHelper) {
      helper.end(false);
    }
    return outcome;
  }
}

// Sends `request` on `line` and serves the line until its answer: reading for every call while
// nobody else does, its own questions and alerts on its own thread. Nothing when the line was
// lost before the request went out (the caller takes another).
std::optional<Outcome> Engine::Impl::evaluateOn(Pool& pool, const std::shared_ptr<Line>& line,
                                                proto::Evaluate request, Deadline callDeadline,
                                                bool* again) const {
  Call me;
  // Registered and sent under one hold of `writing`, so that the helper runs the calls in the
  // order they are listed.
  std::unique_lock<std::mutex> write(line->writing);
  std::unique_lock<std::mutex> lock(line->mutex);
  if (line->doomed) {
    --line->load;
    return std::nullopt;
  }
  me.id = ++line->lastId == 0 ? ++line->lastId : line->lastId;
  line->calls.push_back(&me);
  line->order.push_back(me.id);
  if (line->order.size() == 1) {
    line->headStarted = std::chrono::steady_clock::now();
  }
  lock.unlock();

  const std::string callPassed =
      "the call took longer than " + std::to_string(callTimeout.count()) + " ms";
  const std::string evaluationPassed = "the evaluation took longer than " +
                                       std::to_string(options.evaluationTimeout.count()) + " ms";
  // The limit of a call whose evaluation runs: its own, or the call's when that comes first.
  const auto runningLimit = [&](Deadline started, bool* evaluation) {
    const Deadline own = after(started, options.evaluationTimeout);
    *evaluation = own <= callDeadline;
    return std::min(own, callDeadline);
  };
  // Sends a frame whole, or kills the line: a frame cut short would garble the rest. `writing`
  // is held.
  const auto sendHeld = [&](const std::string& frame) {
    std::string error;
    {
      std::lock_guard<std::mutex> held(line->mutex);
      if (line->doomed) {
        return;
      }
    }
    const HelperProcess::Failure f = line->helper->send(frame, callDeadline, &error);
    // A helper that went away is read to its end, which tells how it ended; a frame stuck
    // half-sent at the deadline is the call's limit passing.
    if (f == HelperProcess::Failure::Timeout) {
      std::lock_guard<std::mutex> held(line->mutex);
      if (!me.outcome) {
        me.outcome = Outcome{Status::Timeout, callPassed};
      }
      line->kill("the helper was killed: another call passed its limit");
    }
  };
  const auto sendFrame = [&](const std::string& frame) {
    std::lock_guard<std::mutex> held(line->writing);
    sendHeld(frame);
  };
  request.id = me.id;
  sendHeld(proto::encode(request));
  write.unlock();
  if (*again) {
    *again = false;
    pool.resent();
  }

  Share share;
  bool draining = false;  // reading on: another message is already buffered
  lock.lock();
  for (;;) {
    if (!draining && !me.inbox.empty()) {
      proto::HelperMessage message = std::move(me.inbox.front());
      me.inbox.pop_front();
      if (auto* result = std::get_if<proto::Result>(&message)) {
        me.outcome = resultOutcome(*result, options.memoryLimitBytes);
        if (!me.outcome->keepHelper) {
          line->kill("the helper was lost: another call passed its memory limit");
        }
        break;
      }
      if (me.outcome) {
        continue;  // decided already: the rest is of no use
      }
      bool evaluation = false;
      const Deadline deadline = runningLimit(line->headStarted, &evaluation);
      lock.unlock();
      if (auto* alert = std::get_if<proto::Alert>(&message)) {
        noteAlert(share, *alert);
      } else {
        const auto& query = std::get<proto::Query>(message);
        std::optional<proto::Reply> reply = answer(pool, share, query, deadline);
        if (reply) {
          sendFrame(proto::encode(*reply));
        } else {
          lock.lock();
          if (!me.outcome) {
            me.outcome = Outcome{Status::Timeout, (evaluation ? evaluationPassed : callPassed) +
                                                      " (resolving " + query.name + ")"};
          }
          line->kill("the helper was killed: another call passed its limit");
          break;
        }
      }
      lock.lock();
      continue;
    }
    if (!draining && (me.outcome || me.retry)) {
      break;
    }
    if (!draining && line->reading) {
      if (!me.wake.wait_until(lock, callDeadline, [&] {
            return me.outcome || me.retry || !me.inbox.empty() || !line->reading;
          })) {
        line->passed(me, Outcome{Status::Timeout, callPassed});
        break;
      }
      continue;
    }
    // Nobody reads: this call does, until a message for it, within the running call's limit.
    draining = false;
    if (line->doomed) {
      if (line->runs(me.id)) {
        me.outcome = Outcome{Status::HelperFailed, line->cause};
      } else if (!me.retry) {
        me.retry = true;
        ++*line->retrying;
      }
      break;
    }
    const Deadline headLimit =
        line->order.empty() ? Deadline::max() : after(line->headStarted, options.evaluationTimeout);
    const Deadline deadline = std::min(callDeadline, headLimit);
    line->reading = true;
    lock.unlock();
    proto::HelperMessage message;
    std::string error;
    const HelperProcess::Failure f = line->helper->receive(deadline, &message, &error);
    lock.lock();
    line->reading = false;
    if (f == HelperProcess::Failure::Timeout) {
      if (std::chrono::steady_clock::now() < headLimit || line->order.empty()) {
        if (!me.outcome && !me.retry) {
          line->passed(me, Outcome{Status::Timeout, callPassed});
        }
        continue;
      }
      // The running evaluation passed its own limit.
      for (Call* call : line->calls) {
        if (line->runs(call->id) && !call->outcome) {
          call->outcome = Outcome{Status::Timeout, evaluationPassed};
        }
      }
      line->kill("the helper was killed: another call passed its limit");
      continue;
    }
    if (f == HelperProcess::Failure::Broken) {
      if (!line->doomed) {
        // Nobody else reads or writes it now: a writer checks `doomed` under this lock first.
        line->doomed = true;
        line->cause = error;  // until the cause of death is known
        lock.unlock();
        std::string ended;
        {
          std::lock_guard<std::mutex> writer(line->writing);
          ended = line->helper->end(true);
        }
        lock.lock();
        line->cause += "; ";
        line->cause += ended;
      }
      line->kill(line->cause);
      continue;
    }
    const std::uint32_t id = proto::idOf(message);
    Call* owner = nullptr;
    for (Call* call : line->calls) {
      if (call->id == id) {
        owner = call;
      }
    }
    const bool running = !line->order.empty() && line->order.front() == id;
    if (!running) {
      if (!line->doomed) {
        line->kill("the helper broke the protocol: a message for evaluation " + std::to_string(id) +
                   ", which is not the one running");
      }
      continue;
    }
    if (std::holds_alternative<proto::Result>(message)) {
      line->order.pop_front();
      line->headStarted = std::chrono::steady_clock::now();
    }
    if (owner != nullptr && !owner->outcome) {
      owner->inbox.push_back(std::move(message));
      if (owner != &me) {
        owner->wake.notify_one();
      }
      // What came in the same read goes to its calls now, not after the next reader wakes.
      draining = line->helper->hasBuffered();
    } else if (auto* query = std::get_if<proto::Query>(&message)) {
      // Withdrawn: the helper gets an answer that costs nothing, and goes on to the next.
      proto::Reply none;
      none.id = query->id;
      line->reading = true;  // nobody else reads while this call writes
      lock.unlock();
      sendFrame(proto::encode(none));
      lock.lock();
      line->reading = false;
    }
  }
  // Out: another waiting call reads now, and the last one out of a lost line gives it back.
  line->calls.erase(std::find(line->calls.begin(), line->calls.end(), &me));
  --line->load;
  if (!line->reading) {
    // The next reader: a call still waiting for its answer.
    for (Call* call : line->calls) {
      if (call->inbox.empty() && !call->outcome && !call->retry) {
        call->wake.notify_one();
        break;
      }
    }
  }
  const bool retire = line->doomed && line->calls.empty() && !line->reading && !line->retired;
  if (retire) {
    line->retired = true;
  }
  const bool free = !line->doomed && line->calls.empty();
  lock.unlock();
  if (retire) {
    {
      std::lock_guard<std::mutex> writer(line->writing);
      line->helper->end(false);
    }
    pool.retire(line);
  } else if (free) {
    pool.free(line);
  }
  if (me.retry && !me.outcome) {
    *again = true;  // counted by kill()
    return std::nullopt;
  }
  if (me.retry) {
    pool.resent();  // counted, but it has its outcome after all
  }
  return std::move(me.outcome);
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
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.live = 1;
  pool.offer(std::move(helper));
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
  const auto moment = impl.options.now.value_or(std::chrono::system_clock::now());
  proto::Evaluate request;
  request.url = seen.url;
  request.host = seen.host;
  request.utcMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
  request.local = localClock(moment);
  Outcome outcome;
  bool again = false;  // lost with a helper before it ran: counted in pool.retrying
  for (;;) {
    std::shared_ptr<Impl::Line> line;
    outcome = pool.acquire(&line, callDeadline, again);
    if (outcome.status != Status::Ok) {
      break;
    }
    if (std::chrono::steady_clock::now() >= callDeadline) {
      outcome = pool.noHelperInTime();
      break;
    }
    std::optional<Outcome> done = impl.evaluateOn(pool, line, request, callDeadline, &again);
    if (done) {
      outcome = std::move(*done);
      break;
    }
    // Lost before it ran, or the line was lost before the call reached it: another one.
  }
  if (again) {
    pool.resent();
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
