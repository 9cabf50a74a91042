// SPDX-License-Identifier: MIT
// A host program built against an installed libqvwebproxy: it implements both interfaces
// from the headers alone, recognises a built-in proxy type through dynamic_cast and looks a
// URL up through a provider over its own settings source. Exits 0 when every answer is the
// expected one, 1 (after saying what differed) otherwise.
#include <webproxy/webproxy.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

static_assert(WEBPROXY_VERSION_MAJOR == 1, "built against the wrong major version");

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "consumer: " << what << '\n';
    ++failures;
  }
}

bool sameProxy(const webproxy::ProxyInfo& proxy, const std::wstring& host, int port) {
  return proxy.getHost() == host && proxy.getPort() == port;
}

// Settings of the host's own: an auto-detect URL whose evaluation answers with a proxy list
// string, no auto-config URL, and a manual list. Remembers the evaluations it was asked for.
class HostSettings : public webproxy::SystemProxiesIntf {
 public:
  std::wstring findProxyForURL(const std::wstring& url,
                               const std::wstring& configUrl) const override {
    asked_.push_back(url + L" " + configUrl);
    return L"https=secure.example:443 http=detected.example:8080";
  }
  std::wstring getAutoConfigURL() const override { return L""; }
  std::wstring getAutoDetectURL() const override { return L"http://wpad.example/wpad.dat"; }
  std::wstring getManualServerList() const override { return L"manual.example:3128"; }

  const std::vector<std::wstring>& asked() const { return asked_; }

 private:
  mutable std::vector<std::wstring> asked_;
};

// A proxy type of the host's own, with credentials, asked ahead of the built-in ones.
class HostProxyType : public webproxy::ProxyTypeIntf {
 public:
  webproxy::ProxyInfo getProxyForUrl(const std::wstring&) const override {
    return webproxy::ProxyInfo(L"host.example", 1080, L"user", L"secret");
  }
  bool isEnabled() const override { return true; }
};

void lookUpThroughOwnSettings() {
  auto settings = std::make_shared<HostSettings>();
  std::vector<std::shared_ptr<webproxy::ProxyTypeIntf>> extra{std::make_shared<HostProxyType>()};
  webproxy::ProxyProvider provider(settings, extra);

  const std::wstring url = L"http://www.example.com/index.html";
  const std::vector<webproxy::ProxyInfo>& proxies = provider.getProxyListForUrl(url);
  // The host's type, then auto-detection; auto-config has no URL and stays out; then manual.
  expect(proxies.size() == 3, "expected three proxies for the URL");
  if (proxies.size() == 3) {
    expect(sameProxy(proxies[0], L"host.example", 1080) && proxies[0].getUserName() == L"user" &&
               proxies[0].getPassword() == L"secret",
           "first proxy is not the host's own");
    expect(sameProxy(proxies[1], L"detected.example", 8080),
           "second proxy is not the detected one");
    expect(sameProxy(proxies[2], L"manual.example", 3128), "third proxy is not the manual one");
  }
  expect(settings->asked() == std::vector<std::wstring>{url + L" http://wpad.example/wpad.dat"},
         "the settings source was not asked exactly once, with the URL and the auto-detect URL");
  expect(&provider.getProxyListForUrl(url) == &proxies && settings->asked().size() == 1,
         "a repeated URL was not answered from the cache");
}

void recogniseBuiltInTypes() {
  std::vector<std::shared_ptr<webproxy::ProxyTypeIntf>> types{
      std::make_shared<ManualProxyType>(L"http=manual.example:3128"),
      std::make_shared<AutoDetectProxyType>(std::make_shared<HostSettings>()),
      std::make_shared<HostProxyType>()};

  const auto* manual = dynamic_cast<const ManualProxyType*>(types[0].get());
  expect(manual != nullptr, "dynamic_cast did not recognise ManualProxyType");
  if (manual != nullptr) {
    expect(sameProxy(manual->getProxyForUrl(L"http://a/"), L"manual.example", 3128),
           "ManualProxyType gave the wrong proxy");
  }
  expect(dynamic_cast<const AutoDetectProxyType*>(types[1].get()) != nullptr,
         "dynamic_cast did not recognise AutoDetectProxyType");
  expect(dynamic_cast<const ManualProxyType*>(types[1].get()) == nullptr,
         "dynamic_cast took AutoDetectProxyType for ManualProxyType");
  expect(dynamic_cast<const ManualProxyType*>(types[2].get()) == nullptr,
         "dynamic_cast took the host's type for ManualProxyType");
  expect(dynamic_cast<const HostProxyType*>(types[2].get()) != nullptr,
         "dynamic_cast did not recognise the host's own type");

  std::unique_ptr<webproxy::SystemProxiesIntf> defaults =
      std::make_unique<webproxy::DefaultSystemProxies>();
  expect(dynamic_cast<webproxy::DefaultSystemProxies*>(defaults.get()) != nullptr,
         "dynamic_cast did not recognise DefaultSystemProxies");
}

void defaultsAndErrors() {
  expect(webproxy::createProxyProvider()->getProxyListForUrl(L"http://a/").empty(),
         "the default provider found a proxy");
  expect(sameProxy(extractProxyFromUrl(L"ftp=f:21 p:80", L"ftp://a/"), L"f", 21),
         "extractProxyFromUrl picked the wrong entry");

  bool threw = false;
  try {
    webproxy::ProxyProvider provider(nullptr, {});
  } catch (const std::invalid_argument&) {
    threw = true;
  }
  expect(threw, "a null settings source did not throw std::invalid_argument");
}

}  // namespace

int main() {
  lookUpThroughOwnSettings();
  recogniseBuiltInTypes();
  defaultsAndErrors();
  if (failures != 0) {
    return 1;
  }
  std::cout << "consumer: libqvwebproxy " << WEBPROXY_VERSION_STRING << " works\n";
  return 0;
}
