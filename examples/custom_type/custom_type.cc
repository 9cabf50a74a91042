// SPDX-License-Identifier: MIT
// A proxy type of the host's own, implementing webproxy::ProxyTypeIntf and
// placed ahead of the library's built-in types.
//
// A provider asks every type in its chain, in order, and keeps one record from
// each enabled one. Types passed to the ProxyProvider constructor come first,
// then the built-in automatic detection, configuration script and manual list.
#include <webproxy/webproxy.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Sends each site through one gateway of a pool, always the same one for the
// same host name, so that sessions stick to their gateway.
class GatewayProxyType : public webproxy::ProxyTypeIntf {
 public:
  explicit GatewayProxyType(std::vector<std::wstring> gateways) : gateways_(std::move(gateways)) {}

  // Exactly one record for any URL while enabled. The library copies it.
  webproxy::ProxyInfo getProxyForUrl(const std::wstring& url) const override {
    ++calls_;
    const std::size_t index = std::hash<std::wstring>()(hostOf(url)) % gateways_.size();
    return webproxy::ProxyInfo(gateways_[index], 3128);
  }

  // Must not depend on the URL: a type takes part for every URL or for none.
  bool isEnabled() const override { return !gateways_.empty(); }

  int calls() const { return calls_; }

 private:
  static std::wstring hostOf(const std::wstring& url) {
    const auto start = url.find(L"://");
    if (start == std::wstring::npos) return url;
    const auto end = url.find_first_of(L":/?#", start + 3);
    return url.substr(start + 3, end == std::wstring::npos ? end : end - start - 3);
  }

  const std::vector<std::wstring> gateways_;
  // Counts questions; atomic because a type may be shared by providers on
  // several threads, and lookups call it through a const member.
  mutable std::atomic<int> calls_{0};
};

// The settings the built-in types read: only a manual list, as a fallback.
class FallbackSettings : public webproxy::SystemProxiesIntf {
 public:
  std::wstring findProxyForURL(const std::wstring&, const std::wstring&) const override {
    return L"";
  }
  std::wstring getAutoConfigURL() const override { return L""; }
  std::wstring getAutoDetectURL() const override { return L""; }
  std::wstring getManualServerList() const override { return L"fallback.example:8080"; }
};

}  // namespace

int main() {
  auto gateways = std::make_shared<GatewayProxyType>(
      std::vector<std::wstring>{L"gw1.example", L"gw2.example", L"gw3.example"});

  // The list of extra types is copied; the types themselves are shared, and
  // the host may keep its own pointer to them, as here.
  webproxy::ProxyProvider provider(std::make_shared<FallbackSettings>(), {gateways});

  const wchar_t* const urls[] = {L"http://www.example.com/", L"https://www.example.com/login",
                                 L"http://news.example.org/", L"http://www.example.com/"};
  for (const wchar_t* url : urls) {
    std::wcout << url << L" ->";
    for (const webproxy::ProxyInfo& proxy : provider.getProxyListForUrl(url)) {
      std::wcout << L' ' << proxy.getHost() << L':' << proxy.getPort();
    }
    std::wcout << L'\n';
  }

  // The provider caches per exact URL text, so the repeated URL cost the
  // gateway type nothing.
  std::wcout << L"the gateway type was asked " << gateways->calls() << L" times for "
             << std::size(urls) << L" lookups\n";
  return 0;
}
