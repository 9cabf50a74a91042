// SPDX-License-Identifier: MIT
// Concurrent use as the library allows it: shared reads of the parser, records,
// proxy types and the default settings source, and one provider per thread.
// Run under ThreadSanitizer to turn a data race into a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fixed_settings.h"
#include "webproxy/webproxy.h"

namespace {

using webproxy::ProxyInfo;
using webproxy::ProxyProvider;
using webproxy::ProxyTypeIntf;
using webproxy::testing::FixedSettings;
using Types = std::vector<std::shared_ptr<ProxyTypeIntf>>;

constexpr int kThreads = 8;
constexpr int kRounds = 300;

const wchar_t* const kLists[] = {
    L"http=proxy.example.net:3128 https=secure.example.net:443 fallback.example.net:8080",
    L"ftp=f:21;;http=[2001:db8::1]:3128",
    L"http=http://p.example.net:8080/ h:\t+80",
};
const wchar_t* const kUrls[] = {L"http://a.example/", L"https://b.example/", L"ftp://c.example/",
                                L"", L"gopher://d.example/long/enough/to/allocate"};

std::wstring joinHosts(const std::vector<ProxyInfo>& list) {
  std::wstring result;
  for (const auto& info : list) result += info.getHost() + L':' + std::to_wstring(info.getPort());
  return result;
}

TEST(ConcurrencyTest, SharedReadsAndOneProviderPerThread) {
  // Read by every thread at once.
  const auto settings = std::make_shared<FixedSettings>();
  const webproxy::DefaultSystemProxies defaults;
  const auto autoDetect = std::make_shared<AutoDetectProxyType>(settings);
  const auto autoConfig = std::make_shared<AutoConfigProxyType>(settings);
  const auto manual = std::make_shared<ManualProxyType>(FixedSettings::kManualServerList);
  const Types extras = {manual, autoConfig};
  const ProxyInfo record(L"shared-proxy.example.net", 3128, L"user", L"secret");

  // What one thread alone sees, worked out before the others start.
  std::vector<std::wstring> expectedParsed;
  std::vector<std::wstring> expectedTypes;
  std::vector<std::wstring> expectedLists;
  {
    const ProxyProvider reference(settings, extras);
    for (const auto& url : kUrls) {
      for (const auto& list : kLists)
        expectedParsed.push_back(joinHosts({extractProxyFromUrl(list, url)}));
      expectedTypes.push_back(
          joinHosts({autoDetect->getProxyForUrl(url), autoConfig->getProxyForUrl(url),
                     manual->getProxyForUrl(url)}));
      expectedLists.push_back(joinHosts(reference.getProxyListForUrl(url)));
    }
  }

  // Each thread's own provider: half made here and handed over, half made by
  // the thread itself.
  std::vector<std::shared_ptr<ProxyProvider>> handedOver;
  for (int t = 0; t < kThreads; ++t)
    handedOver.push_back(std::make_shared<ProxyProvider>(settings, extras));

  std::atomic<int> waiting{kThreads};
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, provider = std::move(handedOver[static_cast<std::size_t>(t)])] {
      const ProxyProvider own(settings, extras);
      const auto fromFactory = webproxy::createProxyProvider();
      const ProxyProvider& mine = t % 2 == 0 ? own : *provider;
      int& wrong = mismatches[static_cast<std::size_t>(t)];
      // Start together, so that the calls really overlap.
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();

      for (int round = 0; round < kRounds; ++round) {
        const std::size_t u = static_cast<std::size_t>(round + t) % std::size(kUrls);
        const std::wstring url = kUrls[u];
        for (std::size_t l = 0; l < std::size(kLists); ++l) {
          wrong += joinHosts({extractProxyFromUrl(kLists[l], url)}) !=
                   expectedParsed[u * std::size(kLists) + l];
        }
        wrong += joinHosts({autoDetect->getProxyForUrl(url), autoConfig->getProxyForUrl(url),
                            manual->getProxyForUrl(url)}) != expectedTypes[u];
        wrong += !autoDetect->isEnabled() || !autoConfig->isEnabled() || !manual->isEnabled();
        wrong += !defaults.getAutoConfigURL().empty() || !defaults.getAutoDetectURL().empty() ||
                 !defaults.getManualServerList().empty() ||
                 !defaults.findProxyForURL(url, L"http://config.example/").empty();

        ProxyInfo copy = record;  // a copy is the thread's own to change
        copy.setHost(url);
        wrong += record.getHost() != L"shared-proxy.example.net" || record.getPort() != 3128 ||
                 record.getUserName() != L"user" || record.getPassword() != L"secret" ||
                 copy.getHost() != url || copy.getPassword() != L"secret";

        wrong += joinHosts(mine.getProxyListForUrl(url)) != expectedLists[u];
        wrong += !fromFactory->getProxyListForUrl(url).empty();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
  EXPECT_EQ(settings.use_count(), 3);  // this test, autoDetect and autoConfig
}

}  // namespace
