// SPDX-License-Identifier: MIT
// The script resolver: one fetch and load per source, an evaluation per URL, back-off on failure.
#include "config/script_resolver.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace webproxy::system::detail {
namespace {

std::string seconds(std::chrono::milliseconds delay) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  return whole > 0 ? std::to_string(whole) + " s" : std::to_string(delay.count()) + " ms";
}

// A script's text for a message: quoted, control characters as '?', at most 200 bytes.
std::string quoted(std::string_view text) {
  constexpr std::size_t kMost = 200;
  std::string out = "\"";
  for (const char c : text.substr(0, kMost)) {
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  }
  return out + (text.size() > kMost ? "\"..." : "\"");
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + quoted(item);
  return text;
}

}  // namespace

ScriptResolver::ScriptResolver(std::string scriptUrl, const webproxy::pac::Options& pacOptions,
                               std::function<void(const std::string&)> diagnostics,
                               WpadOptions wpad, ScriptFetchOptions fetch)
    : scriptUrl_(std::move(scriptUrl)),
      pacOptions_(pacOptions),
      diagnostics_(std::move(diagnostics)),
      wpad_(std::move(wpad)),
      fetch_(fetch) {
  // Errors are reported here with their context; the engine's own hook would report them a
  // second time, so only alert() text is passed on from it.
  if (!pacOptions_.diagnostics && diagnostics_) {
    pacOptions_.diagnostics = [hook = diagnostics_](const webproxy::pac::Diagnostic& diagnostic) {
      if (diagnostic.kind == webproxy::pac::Diagnostic::Kind::Alert) {
        hook("alert from " + diagnostic.script + ": " + diagnostic.message);
      }
    };
  }
}

ScriptResolver::~ScriptResolver() = default;

const std::string& ScriptResolver::scriptUrl() const { return scriptUrl_; }

void ScriptResolver::report(const std::string& message) const {
  if (diagnostics_) diagnostics_(message);
}

std::shared_ptr<const webproxy::pac::Engine> ScriptResolver::loadLocked() const {
  std::string name, text, error;
  if (scriptUrl_.empty()) {
    WpadResult detected = detectScript(wpad_, fetch_.limits);
    if (detected.ok) {
      name = detected.url;
      text = std::move(detected.text);
    } else {
      error = std::move(detected.error);
    }
  } else {
    name = displayUrl(scriptUrl_);
    FetchResult fetched = fetchScript(scriptUrl_, fetch_.limits);
    if (fetched.ok) {
      text = std::move(fetched.text);
    } else {
      error = std::move(fetched.error);
    }
  }
  if (error.empty()) {
    std::string loadError;
    std::shared_ptr<const webproxy::pac::Engine> engine =
        webproxy::pac::Engine::load(text, name, pacOptions_, &loadError);
    if (engine) return engine;
    error = "loading the script " + name + ": " + loadError;
  }
  backOff_ = backOff_.count() == 0 ? fetch_.firstRetry : std::min(backOff_ * 2, fetch_.lastRetry);
  retryAt_ = std::chrono::steady_clock::now() + backOff_;
  failure_ = error;
  report(error + "; going direct, next try in " + seconds(backOff_));
  return nullptr;
}

ScriptAnswer ScriptResolver::resolve(const std::string& url) const {
  ScriptAnswer answer;
  std::shared_ptr<const webproxy::pac::Engine> engine;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    engine = engine_;
    if (!engine) {
      if (backOff_.count() != 0 && std::chrono::steady_clock::now() < retryAt_) {
        answer.error = failure_;
        return answer;
      }
      engine = engine_ = loadLocked();
      if (!engine) {
        answer.error = failure_;
        return answer;
      }
      failure_.clear();
    }
  }
  webproxy::pac::Evaluation evaluation = engine->evaluate(url);
  const std::string shown = displayUrl(url);  // no credentials in messages
  if (!evaluation.ok()) {
    answer.error = engine->name() + " failed for " + shown + ": " +
                   webproxy::pac::describe(evaluation.status) +
                   (evaluation.error.empty() ? "" : " (" + evaluation.error + ")");
    report(answer.error + "; going direct");
    return answer;
  }
  const std::string answered =
      engine->name() + " answered " + quoted(evaluation.answer) + " for " + shown;
  if (evaluation.parsed.items.empty()) {
    answer.error = answered + ": no proxy in it";
    report(answer.error + "; going direct");
    return answer;
  }
  if (!evaluation.parsed.skipped.empty()) {
    report(answered + ": left out what could not be read: " + joined(evaluation.parsed.skipped));
  }
  answer.ok = true;
  answer.items = std::move(evaluation.parsed.items);
  return answer;
}

}  // namespace webproxy::system::detail
