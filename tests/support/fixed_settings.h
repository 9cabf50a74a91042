// SPDX-License-Identifier: MIT
// A settings source with every setting configured and one fixed answer. It
// only reads constant data, so any number of threads may use one at once.
#ifndef WEBPROXY_TESTS_SUPPORT_FIXED_SETTINGS_H_
#define WEBPROXY_TESTS_SUPPORT_FIXED_SETTINGS_H_

#include <string>

#include "webproxy/system_proxies.h"

namespace webproxy::testing {

// Texts long enough that every copy of them allocates.
class FixedSettings : public SystemProxiesIntf {
 public:
  static constexpr const wchar_t* kAnswer =
      L"http=automatic-proxy.example.net:8080 fallback-proxy.example.net:3128";
  static constexpr const wchar_t* kManualServerList =
      L"https=secure-proxy.example.net:443;manual-proxy.example.net:3128";

  std::wstring findProxyForURL(const std::wstring& /*url*/,
                               const std::wstring& /*configUrl*/) const override {
    return kAnswer;
  }
  std::wstring getAutoConfigURL() const override { return L"http://config.example.net/proxy.pac"; }
  std::wstring getAutoDetectURL() const override { return L"http://wpad.example.net/wpad.dat"; }
  std::wstring getManualServerList() const override { return kManualServerList; }
};

}  // namespace webproxy::testing

#endif  // WEBPROXY_TESTS_SUPPORT_FIXED_SETTINGS_H_
