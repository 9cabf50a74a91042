// SPDX-License-Identifier: MIT
// Shared pieces of the PAC engine tests: loading with short limits, collecting diagnostics.
#ifndef WEBPROXY_TESTS_PAC_PAC_TEST_H_
#define WEBPROXY_TESTS_PAC_PAC_TEST_H_

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "webproxy/pac/pac.h"

namespace webproxy::pac::testing {

// Limits short enough to keep failing cases quick, long enough for a loaded machine.
inline Options quickOptions() {
  Options options;
  options.evaluationTimeout = std::chrono::milliseconds(700);
  options.loadTimeout = std::chrono::milliseconds(5000);
  options.memoryLimitBytes = 64u << 20;
  options.resolver = pinnedResolver({});
  return options;
}

// Blocks until released, like a resolver whose server does not answer.
class StuckResolver : public ResolverIntf {
 public:
  std::vector<std::string> resolve(const std::string&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return free_; });
    return {"192.0.2.9"};
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    free_ = true;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool free_ = false;
};

// Remembers every name it is asked for, in order; answers `address` for `name` (for every name
// when `name` is empty) and nothing for the others.
class RecordingResolver : public ResolverIntf {
 public:
  explicit RecordingResolver(std::string address, std::string name = "")
      : address_(std::move(address)), name_(std::move(name)) {}
  std::vector<std::string> resolve(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back(host);
    if (name_.empty() || host == name_) {
      return {address_};
    }
    return {};
  }
  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  const std::string address_, name_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// Every diagnostic an engine reports, in order.
class Diagnostics {
 public:
  void attach(Options& options) {
    options.diagnostics = [this](const Diagnostic& d) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(d);
    };
  }
  std::vector<Diagnostic> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Diagnostic> seen_;
};

inline std::unique_ptr<Engine> mustLoad(const std::string& script,
                                        Options options = quickOptions()) {
  std::string error;
  std::unique_ptr<Engine> engine = Engine::load(script, "test.pac", std::move(options), &error);
  EXPECT_NE(engine, nullptr) << error;
  return engine;
}

// The answer of a script that returns `expression` of its arguments (url, host).
inline std::string answerOf(const std::string& expression, const std::string& url,
                            Options options = quickOptions()) {
  std::unique_ptr<Engine> engine = mustLoad(
      "function FindProxyForURL(url, host) { return " + expression + "; }", std::move(options));
  if (!engine) {
    return "(not loaded)";
  }
  Evaluation evaluation = engine->evaluate(url);
  return evaluation.ok()
             ? evaluation.answer
             : std::string("(") + describe(evaluation.status) + ": " + evaluation.error + ")";
}

}  // namespace webproxy::pac::testing

#endif  // WEBPROXY_TESTS_PAC_PAC_TEST_H_
