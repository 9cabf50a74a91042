// SPDX-License-Identifier: MIT
// A settings source whose four settings are given outright, as a command line
// gives them.
#ifndef WEBPROXY_TOOLS_SUPPORT_COMMAND_LINE_SETTINGS_H_
#define WEBPROXY_TOOLS_SUPPORT_COMMAND_LINE_SETTINGS_H_

#include <string>
#include <string_view>

#include "webproxy/system_proxies.h"

namespace cli {

// The four settings as the options of the same names give them; empty means
// not given.
struct SettingsArguments {
  std::wstring manual;      // --manual
  std::wstring autoDetect;  // --auto-detect
  std::wstring autoConfig;  // --auto-config
  std::wstring answer;      // --answer

  // The setting that the option `name` (such as "--manual") sets, or nullptr
  // when `name` is none of the four.
  std::wstring* forOption(std::string_view name);
};

// A settings source over SettingsArguments. Immutable once built, so it may
// be shared between threads. The automatic URLs are never fetched: evaluating
// either one gives `answer`, whatever the URL looked up. An empty setting
// means "not configured".
class CommandLineSettings final : public webproxy::SystemProxiesIntf {
 public:
  explicit CommandLineSettings(SettingsArguments settings);

  std::wstring findProxyForURL(const std::wstring& url,
                               const std::wstring& configUrl) const override;
  std::wstring getAutoConfigURL() const override;
  std::wstring getAutoDetectURL() const override;
  std::wstring getManualServerList() const override;

 private:
  SettingsArguments settings_;
};

}  // namespace cli

#endif  // WEBPROXY_TOOLS_SUPPORT_COMMAND_LINE_SETTINGS_H_
