// SPDX-License-Identifier: MIT
// A host program built against an installed libqvwebproxy-system: a settings source over an
// environment of its own choosing, typed answers, and a provider over it. Exits 0 when every
// answer is the expected one, 1 (after saying what differed) otherwise.
#include <webproxy/system/system.h>
#include <webproxy/webproxy.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "system consumer: " << what << '\n';
    ++failures;
  }
}

}  // namespace

int main() {
  webproxy::system::Options options;
  options.environment = std::map<std::string, std::string>{
      {"http_proxy", "http://user:secret@proxy.example:3128"}, {"no_proxy", "intranet.example"}};
  std::shared_ptr<webproxy::system::SystemProxies> settings =
      webproxy::system::SystemProxies::create(options);
  expect(settings->source() == webproxy::system::Source::Environment, "source is not environment");

  auto typed = settings->proxiesFor("http://www.example.com/");
  expect(typed.size() == 1 && typed[0].kind == webproxy::pac::ProxyKind::Proxy &&
             typed[0].host == "proxy.example" && typed[0].port == 3128 && typed[0].user == "user",
         "typed answer is not the environment's proxy");
  auto bypassed = settings->proxiesFor("http://www.intranet.example/");
  expect(bypassed.size() == 1 && bypassed[0].kind == webproxy::pac::ProxyKind::Direct,
         "no_proxy host was not direct");

  std::shared_ptr<webproxy::SystemProxiesIntf> intf = settings;
  expect(dynamic_cast<webproxy::system::SystemProxies*>(intf.get()) != nullptr,
         "dynamic_cast did not recognise SystemProxies");
  webproxy::ProxyProvider provider(intf, {});
  const auto& records = provider.getProxyListForUrl(L"http://www.example.com/");
  expect(records.size() == 1 && records[0].getHost() == L"proxy.example" &&
             records[0].getPort() == 3128,
         "the provider's record is not the environment's proxy");
  expect(webproxy::system::createSystemProxyProvider(options)
             ->getProxyListForUrl(L"http://www.intranet.example/")
             .front()
             .getHost()
             .empty(),
         "the factory's provider did not go direct for a no_proxy host");

  if (failures != 0) {
    return 1;
  }
  std::cout << "system consumer: libqvwebproxy-system works\n";
  return 0;
}
