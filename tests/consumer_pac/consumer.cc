// SPDX-License-Identifier: MIT
// A host program built against an installed libqvwebproxy-pac: it implements the resolver
// interface from the header alone, loads a script, evaluates URLs in the installed helper (found
// beside the library, wherever the installation now lies) and hands the answer to the core's
// proxy list parser. Exits 0 when every answer is the expected one, 1 otherwise.
#include <stdlib.h>
#include <webproxy/pac/pac.h>
#include <webproxy/webproxy.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

int failures = 0;

void expect(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "pac consumer: " << what << '\n';
    ++failures;
  }
}

class HostResolver : public webproxy::pac::ResolverIntf {
 public:
  std::vector<std::string> resolve(const std::string& host) override {
    return host == "intranet.example" ? std::vector<std::string>{"10.1.2.3"}
                                      : std::vector<std::string>{};
  }
};

}  // namespace

int main() {
  // Only the helper beside the library may answer.
  unsetenv("QVWEBPROXY_PAC_HELPER");
  webproxy::pac::Options options;
  options.resolver = std::make_shared<HostResolver>();
  std::string error;
  auto engine = webproxy::pac::Engine::load(
      "function FindProxyForURL(url, host) {\n"
      "  if (dnsResolve(host) == '10.1.2.3') return 'DIRECT';\n"
      "  return 'SOCKS5 s.example:1080; PROXY p.example:3128; DIRECT';\n"
      "}\n",
      "consumer.pac", options, &error);
  expect(engine != nullptr, "the script did not load: " + error);
  if (engine) {
    const webproxy::pac::Evaluation outside = engine->evaluate("http://www.example.com/");
    expect(outside.ok(), "evaluation failed: " + outside.error);
    const std::wstring list = webproxy::pac::toProxyList(outside.parsed);
    expect(list == L"p.example:3128", "unexpected proxy list");
    const webproxy::ProxyInfo proxy = extractProxyFromUrl(list, L"http://www.example.com/");
    expect(proxy.getHost() == L"p.example" && proxy.getPort() == 3128, "the core read it wrong");

    const webproxy::pac::Evaluation inside = engine->evaluate("http://intranet.example/");
    expect(inside.ok() && inside.answer == "DIRECT", "the intranet host was not DIRECT");
  }
  if (failures != 0) {
    return 1;
  }
  std::cout << "pac consumer: works\n";
  return 0;
}
