// SPDX-License-Identifier: MIT
// ScriptResolver: fetches a PAC script (or finds one by auto-detection) and evaluates it.
#ifndef WEBPROXY_SRC_CONFIG_SCRIPT_RESOLVER_H_
#define WEBPROXY_SRC_CONFIG_SCRIPT_RESOLVER_H_

#include <functional>
#include <string>
#include <vector>

#include "webproxy/pac/answer.h"
#include "webproxy/pac/engine.h"

namespace webproxy::system::detail {

struct ScriptAnswer {
  bool ok = false;
  std::vector<webproxy::pac::ProxyItem> items;
  std::string error;
};

// How auto-detection looks for a script; the defaults look the way a host's own would.
struct WpadOptions {};

class ScriptResolver {
 public:
  // scriptUrl: a file:, http:, https: or data: URL of a PAC script; empty: auto-detection.
  ScriptResolver(std::string scriptUrl, const webproxy::pac::Options& pacOptions,
                 std::function<void(const std::string&)> diagnostics, WpadOptions wpad = {});
  ~ScriptResolver();
  ScriptResolver(const ScriptResolver&) = delete;
  ScriptResolver& operator=(const ScriptResolver&) = delete;

  // The script's answer for url; ok=false (error also sent to diagnostics) when the script
  // cannot be fetched or evaluated: the caller goes direct. Thread-safe.
  ScriptAnswer resolve(const std::string& url) const;
  const std::string& scriptUrl() const;

 private:
  std::string scriptUrl_;
  std::function<void(const std::string&)> diagnostics_;
};

}  // namespace webproxy::system::detail

#endif  // WEBPROXY_SRC_CONFIG_SCRIPT_RESOLVER_H_
