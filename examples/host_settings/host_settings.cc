// SPDX-License-Identifier: MIT
// A host application that keeps its proxy settings in its own configuration and
// hands them to the library through webproxy::SystemProxiesIntf.
//
// The library has no settings of its own: webproxy::createProxyProvider() goes
// direct for every URL. A host with a configuration implements the settings
// source interface and builds a webproxy::ProxyProvider over it.
#include <webproxy/webproxy.h>

#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The host's configuration as its settings file would hold it. A real host
// reads its file (or registry, or preferences store) here; the library itself
// reads no files.
const wchar_t kHostConfig[] =
    LR"(# proxy settings of the host application
proxy.manual     = http=proxy.example:3128 https=secure.example:443 fallback.example:8080
proxy.autoconfig = http://config.example/proxy.pac
)";

// The settings source. It reads the configuration once, in its constructor,
// and never changes afterwards, so the library may call it from any thread.
class HostSettings : public webproxy::SystemProxiesIntf {
 public:
  explicit HostSettings(const std::wstring& configText) {
    std::wistringstream in(configText);
    std::wstring line;
    while (std::getline(in, line)) {
      const auto equals = line.find(L'=');
      if (line.empty() || line[0] == L'#' || equals == std::wstring::npos) continue;
      values_[trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
    }
  }

  // Called by the two automatic proxy types for every URL the provider has
  // not cached yet, with their own URL as `configUrl`. A real host evaluates
  // the script at `configUrl` here; this stand-in sends intranet URLs direct
  // (an empty answer) and the rest through one proxy. The answer is a proxy
  // list string, the same format as the manual list.
  std::wstring findProxyForURL(const std::wstring& url,
                               const std::wstring& /*configUrl*/) const override {
    if (url.find(L"://intranet.") != std::wstring::npos) return L"";
    return L"script-proxy.example:3128";
  }

  // An empty string means "not configured" and disables the type that needs it.
  std::wstring getAutoConfigURL() const override { return value(L"proxy.autoconfig"); }
  std::wstring getAutoDetectURL() const override { return value(L"proxy.autodetect"); }
  std::wstring getManualServerList() const override { return value(L"proxy.manual"); }

 private:
  static std::wstring trim(const std::wstring& text) {
    const auto first = text.find_first_not_of(L" \t");
    if (first == std::wstring::npos) return L"";
    return text.substr(first, text.find_last_not_of(L" \t") - first + 1);
  }

  std::wstring value(const std::wstring& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? L"" : it->second;
  }

  std::map<std::wstring, std::wstring> values_;
};

std::wstring orNotConfigured(const std::wstring& setting) {
  return setting.empty() ? L"(not configured)" : setting;
}

}  // namespace

int main() {
  // Shared ownership: the provider's automatic types keep the source alive.
  auto settings = std::make_shared<HostSettings>(kHostConfig);
  std::wcout << L"settings from the host configuration:\n"
             << L"  manual server list: " << orNotConfigured(settings->getManualServerList())
             << L"\n  auto-config URL:    " << orNotConfigured(settings->getAutoConfigURL())
             << L"\n  auto-detect URL:    " << orNotConfigured(settings->getAutoDetectURL())
             << L"\n\n";

  // The provider reads the three settings now, once; later changes to the
  // host's configuration need a new provider. No extra proxy types here.
  webproxy::ProxyProvider provider(settings, {});

  for (const wchar_t* url : {L"http://www.example.com/", L"https://www.example.com/login",
                             L"ftp://files.example.org/pub/", L"http://intranet.example/wiki"}) {
    // One record per enabled type, in chain order: here the auto-config
    // type's, then the manual list's. The reference stays valid as long as
    // the provider; calls on one provider must not overlap.
    const std::vector<webproxy::ProxyInfo>& proxies = provider.getProxyListForUrl(url);
    std::wcout << url << L'\n';
    if (proxies.empty()) std::wcout << L"  go direct\n";
    int rank = 0;
    for (const webproxy::ProxyInfo& proxy : proxies) {
      // A record with an empty host is a type that found nothing for this
      // URL: a host skips it and tries the next one.
      std::wcout << L"  " << ++rank << L". ";
      if (proxy.getHost().empty()) {
        std::wcout << L"(no proxy)\n";
      } else {
        std::wcout << proxy.getHost() << L':' << proxy.getPort() << L'\n';
      }
    }
  }
  return 0;
}
