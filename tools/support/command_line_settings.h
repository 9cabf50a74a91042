// A settings source whose four settings are given outright, as a command line
// gives them.
#ifndef WEBPROXY_TOOLS_SUPPORT_COMMAND_LINE_SETTINGS_H_
#define WEBPROXY_TOOLS_SUPPORT_COMMAND_LINE_SETTINGS_H_

#include <string>

#include "webproxy/system_proxies.h"

namespace cli {

// Immutable once built, so it may be shared between threads. The automatic
// URLs are never fetched: evaluating either one gives `answer`, whatever the
// URL looked up. An empty setting means "not configured".
class CommandLineSettings final : public webproxy::SystemProxiesIntf {
 public:
  CommandLineSettings(std::wstring manual, std::wstring autoDetect, std::wstring autoConfig,
                      std::wstring answer);

  std::wstring findProxyForURL(const std::wstring& url,
                               const std::wstring& configUrl) const override;
  std::wstring getAutoConfigURL() const override;
  std::wstring getAutoDetectURL() const override;
  std::wstring getManualServerList() const override;

 private:
  std::wstring manual_;
  std::wstring autoDetect_;
  std::wstring autoConfig_;
  std::wstring answer_;
};

}  // namespace cli

#endif  // WEBPROXY_TOOLS_SUPPORT_COMMAND_LINE_SETTINGS_H_
