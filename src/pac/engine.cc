// SPDX-License-Identifier: MIT
// The engine: a pool of helper processes holding one script, and the host's side of their
// conversations (DNS, the host's addresses, alerts, limits).
#include "webproxy/pac/engine.h"

#include <condition_variable>
#include <ctime>
#include <mutex>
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

struct Outcome {
  Status status = Status::HelperFailed;
  std::string text;  // the answer when Ok, else the cause
  bool keepHelper = false;
};

proto::Clock localClock(std::chrono::system_clock::time_point moment) {
  const time_t t = std::chrono::system_clock::to_time_t(moment);
  tm parts{};
  localtime_r(&t, &parts);
  return proto::Clock{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                      parts.tm_min,         parts.tm_sec,     parts.tm_wday};
}

}  // namespace

struct Engine::Impl {
  std::string name;
  std::string script;
  Options options;
  std::string helperPath;
  mutable DnsCache dns;

  std::mutex mutex;
  std::condition_variable released;
  std::vector<std::unique_ptr<HelperProcess>> idle;
  std::size_t live = 0;  // helpers idle or lent out, or being started

  Impl(std::string_view scriptText, std::string scriptName, Options opts)
      : name(std::move(scriptName)),
        script(scriptText),
        options(std::move(opts)),
        helperPath(pac::helperPath(options.helperPath)),
        dns(options.resolver ? options.resolver : systemResolver()) {
    if (options.maxHelpers == 0) {
      options.maxHelpers = 1;
    }
  }

  void report(Diagnostic::Kind kind, const std::string& message) const {
    if (options.diagnostics) {
      options.diagnostics(Diagnostic{kind, name, message});
    }
  }

  // Sends `frame`, then serves the helper's questions until its Result or the deadline.
  Outcome converse(HelperProcess& helper, const std::string& frame, Deadline deadline,
                   const char* what, std::chrono::milliseconds limit) const {
    std::string error;
    const auto failed = [&](HelperProcess::Failure failure) {
      if (failure == HelperProcess::Failure::Timeout) {
        helper.end(false);
        return Outcome{Status::Timeout, std::string(what) + " took longer than " +
                                            std::to_string(limit.count()) + " ms"};
      }
      const std::string ended = helper.end(true);
      return Outcome{Status::HelperFailed, error + "; " + ended};
    };
    if (auto f = helper.send(frame, deadline, &error); f != HelperProcess::Failure::None) {
      return failed(f);
    }
    for (;;) {
      proto::HelperMessage message;
      if (auto f = helper.receive(deadline, &message, &error); f != HelperProcess::Failure::None) {
        return failed(f);
      }
      if (auto* alert = std::get_if<proto::Alert>(&message)) {
        report(Diagnostic::Kind::Alert, alert->text);
        continue;
      }
      if (auto* query = std::get_if<proto::Query>(&message)) {
        proto::Reply reply;
        if (query->kind == proto::Query::Kind::Resolve) {
          // A name with no ASCII form (or with a NUL) is unknown without asking.
          const std::optional<std::string> ascii = url::asciiHostName(query->name);
          std::optional<std::vector<std::string>> addresses =
              ascii ? dns.resolve(*ascii, deadline) : std::vector<std::string>();
          if (!addresses) {
            helper.end(false);
            return Outcome{Status::Timeout, std::string(what) + " took longer than " +
                                                std::to_string(limit.count()) + " ms (resolving " +
                                                query->name + ")"};
          }
          reply.values = std::move(*addresses);
          if (reply.values.size() > proto::kMaxListItems) {
            reply.values.resize(proto::kMaxListItems);
          }
        } else if (!options.myIpAddress.empty()) {
          reply.values.push_back(options.myIpAddress);
        } else if (query->kind == proto::Query::Kind::MyIp) {
          reply.values.push_back(defaultRouteAddress());
        } else {
          reply.values = interfaceAddresses();
        }
        if (auto f = helper.send(proto::encode(reply), deadline, &error);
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

  // A fresh helper with the script loaded, or the reason there is none.
  Outcome startHelper(std::unique_ptr<HelperProcess>* started) const {
    const Deadline deadline = std::chrono::steady_clock::now() + options.loadTimeout;
    std::string error;
    std::unique_ptr<HelperProcess> helper = HelperProcess::start(helperPath, &error);
    if (!helper) {
      return Outcome{Status::HelperFailed, error};
    }
    proto::Load load;
    load.memoryLimit = options.memoryLimitBytes;
    load.name = name.substr(0, proto::kMaxText);
    load.script = script;
    load.utcMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     options.now.value_or(std::chrono::system_clock::now()).time_since_epoch())
                     .count();
    Outcome outcome =
        converse(*helper, proto::encode(load), deadline, "loading the script", options.loadTimeout);
    if (outcome.status == Status::Ok) {
      *started = std::move(helper);
    }
    return outcome;
  }

  // An idle helper, a new one when fewer than maxHelpers exist, else the next one released. A
  // helper that died while idle (killed from outside, say) is replaced rather than failing the
  // evaluation.
  Outcome acquire(std::unique_ptr<HelperProcess>* helper) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      released.wait(lock, [&] { return !idle.empty() || live < options.maxHelpers; });
      if (idle.empty()) {
        break;
      }
      std::unique_ptr<HelperProcess> candidate = std::move(idle.back());
      idle.pop_back();
      lock.unlock();
      if (candidate->idle()) {
        *helper = std::move(candidate);
        return Outcome{Status::Ok, {}, true};
      }
      const std::string ended = candidate->end(true);
      candidate.reset();
      release(nullptr);
      report(Diagnostic::Kind::Error, "an idle helper ended (" + ended + "); starting another");
      lock.lock();
    }
    ++live;
    lock.unlock();
    Outcome outcome = startHelper(helper);
    if (outcome.status != Status::Ok) {
      release(nullptr);
    }
    return outcome;
  }

  // Puts a helper back (null: one fewer exists).
  void release(std::unique_ptr<HelperProcess> helper) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (helper) {
        idle.push_back(std::move(helper));
      } else {
        --live;
      }
    }
    released.notify_one();
  }
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() = default;

const std::string& Engine::name() const { return impl_->name; }

void Engine::clearDnsCache() const { impl_->dns.clear(); }

std::unique_ptr<Engine> Engine::load(std::string_view scriptText, std::string name, Options options,
                                     std::string* error) {
  auto impl = std::make_unique<Impl>(scriptText, std::move(name), std::move(options));
  Outcome outcome;
  std::unique_ptr<HelperProcess> helper;
  if (scriptText.size() > proto::kMaxScript) {
    outcome = Outcome{Status::ScriptError, "the script is larger than " +
                                               std::to_string(proto::kMaxScript >> 20) + " MiB"};
  } else {
    outcome = impl->startHelper(&helper);
  }
  if (outcome.status != Status::Ok) {
    impl->report(Diagnostic::Kind::Error, outcome.text);
    if (error != nullptr) {
      *error = std::move(outcome.text);
    }
    return nullptr;
  }
  impl->live = 1;
  impl->idle.push_back(std::move(helper));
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
  std::unique_ptr<HelperProcess> helper;
  Outcome outcome = impl.acquire(&helper);
  if (outcome.status == Status::Ok) {
    const auto moment = impl.options.now.value_or(std::chrono::system_clock::now());
    proto::Evaluate request;
    request.url = seen.url;
    request.host = seen.host;
    request.utcMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
    request.local = localClock(moment);
    const Deadline deadline = std::chrono::steady_clock::now() + impl.options.evaluationTimeout;
    outcome = impl.converse(*helper, proto::encode(request), deadline, "the evaluation",
                            impl.options.evaluationTimeout);
    if (!outcome.keepHelper) {
      helper.reset();
    }
    impl.release(std::move(helper));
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
