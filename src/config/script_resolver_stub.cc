// SPDX-License-Identifier: MIT
// STUB ScriptResolver, standing in until the script fetcher and auto-detection are merged
// (script_resolver.cc replaces this file): every resolve fails, so PAC configurations go direct.
#include "config/script_resolver.h"

#include <utility>

namespace webproxy::system::detail {

ScriptResolver::ScriptResolver(std::string scriptUrl, const webproxy::pac::Options& /*pacOptions*/,
                               std::function<void(const std::string&)> diagnostics,
                               WpadOptions /*wpad*/)
    : scriptUrl_(std::move(scriptUrl)), diagnostics_(std::move(diagnostics)) {}

ScriptResolver::~ScriptResolver() = default;

ScriptAnswer ScriptResolver::resolve(const std::string& /*url*/) const {
  ScriptAnswer answer;
  answer.error = "not built";
  if (diagnostics_) {
    diagnostics_("proxy script " + (scriptUrl_.empty() ? std::string("(auto-detection)") : scriptUrl_) +
                 ": not built");
  }
  return answer;
}

const std::string& ScriptResolver::scriptUrl() const { return scriptUrl_; }

}  // namespace webproxy::system::detail
