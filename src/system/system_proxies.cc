// SPDX-License-Identifier: MIT
// The default settings source and the free functions behind it. This build asks
// the operating system for nothing, so every setting and every answer is empty.
#include "webproxy/system_proxies.h"

void getProxySettings(std::wstring& autoDetectURL, std::wstring& autoConfigURL,
                      std::wstring& manualServerList) {
  autoDetectURL.clear();
  autoConfigURL.clear();
  manualServerList.clear();
}

std::wstring findProxyForURL(const std::wstring& /*url*/, const std::wstring& /*configUrl*/) {
  return std::wstring();
}

namespace webproxy {

DefaultSystemProxies::DefaultSystemProxies() {
  ::getProxySettings(autoDetectURL_, autoConfigURL_, manualServerList_);
}

DefaultSystemProxies::~DefaultSystemProxies() = default;

std::wstring DefaultSystemProxies::findProxyForURL(const std::wstring& url,
                                                   const std::wstring& configUrl) const {
  return ::findProxyForURL(url, configUrl);
}

std::wstring DefaultSystemProxies::getAutoConfigURL() const { return autoConfigURL_; }
std::wstring DefaultSystemProxies::getAutoDetectURL() const { return autoDetectURL_; }
std::wstring DefaultSystemProxies::getManualServerList() const { return manualServerList_; }

}  // namespace webproxy
