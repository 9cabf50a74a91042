// SPDX-License-Identifier: MIT
// Allocation failure at every allocation in turn: the exception reaches the
// caller, nothing is kept, a provider's cache is as it was, and the same call
// succeeds once memory is back. This program replaces the global operator new.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "support/fixed_settings.h"
#include "webproxy/webproxy.h"

namespace {

// Single-threaded: gtest_main starts no threads and the tests start none.
struct AllocationControl {
  bool armed = false;
  std::size_t failAt = 0;   // index, counted from arming, of the allocation that throws
  std::size_t seen = 0;     // allocations asked for since arming
  std::ptrdiff_t live = 0;  // allocations not yet released
};
AllocationControl control;

void* allocate(std::size_t size) {
  if (control.armed && control.seen++ == control.failAt) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  ++control.live;
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  --control.live;
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { release(p); }
void operator delete[](void* p, std::size_t /*size*/) noexcept { release(p); }

namespace {

using webproxy::ProxyInfo;
using webproxy::ProxyProvider;
using webproxy::ProxyTypeIntf;
using webproxy::testing::FixedSettings;
using Types = std::vector<std::shared_ptr<ProxyTypeIntf>>;

// Arms the failure for one call and disarms it however the call ends.
class FailingAllocation {
 public:
  explicit FailingAllocation(std::size_t index) { control = {true, index, 0, control.live}; }
  ~FailingAllocation() { control.armed = false; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

// For k = 0, 1, ...: runs `setup`, then `operation` with its k-th allocation
// failing, until the operation completes without a failure. After each failure
// checks that the operation kept no allocation and runs `afterFailure`.
// Returns how many allocations the operation makes.
template <class Setup, class Operation, class Check>
std::size_t failEachAllocationInTurn(Setup setup, Operation operation, Check afterFailure) {
  for (std::size_t k = 0;; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    setup();
    const std::ptrdiff_t liveBefore = control.live;
    bool failed = false;
    {
      const FailingAllocation failing(k);
      try {
        operation();
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
    if (!failed) {
      // Exactly k allocations and none refused: no failure was swallowed.
      EXPECT_EQ(control.seen, k);
      return k;
    }
    EXPECT_EQ(control.live, liveBefore) << "allocations kept after a failure";
    afterFailure();
  }
}

void nothing() {}

std::vector<std::wstring> hosts(const std::vector<ProxyInfo>& list) {
  std::vector<std::wstring> result;
  for (const auto& info : list) result.push_back(info.getHost());
  return result;
}

// An enabled type that counts its lookups; the counting allocates nothing.
class CountingType : public ProxyTypeIntf {
 public:
  mutable int lookups = 0;

  ProxyInfo getProxyForUrl(const std::wstring& /*url*/) const override {
    ++lookups;
    return ProxyInfo(L"extra-proxy.example.net", 1);
  }
  bool isEnabled() const override { return true; }
};

// The hosts of a provider over FixedSettings with one CountingType, for http.
std::vector<std::wstring> expectedHttpHosts() {
  return {L"extra-proxy.example.net", L"automatic-proxy.example.net",
          L"automatic-proxy.example.net", L"manual-proxy.example.net"};
}

TEST(AllocationFailureTest, ProviderConstructionReleasesEverything) {
  const auto settings = std::make_shared<FixedSettings>();
  const auto extra = std::make_shared<CountingType>();
  const Types extras = {extra, extra};
  std::unique_ptr<ProxyProvider> provider;
  const std::size_t allocations = failEachAllocationInTurn(
      nothing, [&] { provider = std::make_unique<ProxyProvider>(settings, extras); },
      [&] {
        EXPECT_EQ(provider, nullptr);
        EXPECT_EQ(settings.use_count(), 1);
        EXPECT_EQ(extra.use_count(), 3);  // `extra` and the two in `extras`
      });
  EXPECT_GT(allocations, 0U);
  ASSERT_NE(provider, nullptr);
  std::vector<std::wstring> expected = expectedHttpHosts();
  expected.insert(expected.begin(), L"extra-proxy.example.net");
  EXPECT_EQ(hosts(provider->getProxyListForUrl(L"http://a.example/")), expected);
}

TEST(AllocationFailureTest, FactoryReleasesEverything) {
  std::shared_ptr<ProxyProvider> provider;
  const std::size_t allocations = failEachAllocationInTurn(
      nothing, [&] { provider = webproxy::createProxyProvider(); },
      [&] { EXPECT_EQ(provider, nullptr); });
  EXPECT_GT(allocations, 0U);
  ASSERT_NE(provider, nullptr);
  EXPECT_TRUE(provider->getProxyListForUrl(L"http://a.example/").empty());
}

TEST(AllocationFailureTest, FailedLookupLeavesTheCacheAsItWas) {
  const auto settings = std::make_shared<FixedSettings>();
  const auto extra = std::make_shared<CountingType>();
  const std::wstring earlierUrl = L"https://earlier.example/";
  const std::wstring url = L"http://a.example/some/longer/path";
  const std::vector<std::wstring> earlierHosts = {
      L"extra-proxy.example.net", L"fallback-proxy.example.net", L"fallback-proxy.example.net",
      L"secure-proxy.example.net"};

  // Every attempt starts from a new provider that has stored the earlier URL.
  std::unique_ptr<ProxyProvider> provider;
  const std::vector<ProxyInfo>* earlier = nullptr;
  int lookupsBefore = 0;
  const std::size_t allocations = failEachAllocationInTurn(
      [&] {
        provider = std::make_unique<ProxyProvider>(settings, Types{extra});
        earlier = &provider->getProxyListForUrl(earlierUrl);
        lookupsBefore = extra->lookups;
      },
      [&] { provider->getProxyListForUrl(url); },
      [&] {
        EXPECT_EQ(&provider->getProxyListForUrl(earlierUrl), earlier);
        EXPECT_EQ(hosts(*earlier), earlierHosts);
        // Still uncached: the chain is asked again, and now it works.
        const int lookupsAfterFailure = extra->lookups;
        const auto& list = provider->getProxyListForUrl(url);
        EXPECT_EQ(extra->lookups, lookupsAfterFailure + 1);
        EXPECT_EQ(hosts(list), expectedHttpHosts());
        EXPECT_EQ(&provider->getProxyListForUrl(url), &list);
        EXPECT_EQ(extra->lookups, lookupsAfterFailure + 1);
      });
  EXPECT_GT(allocations, 0U);
  EXPECT_EQ(extra->lookups, lookupsBefore + 1);
  EXPECT_EQ(hosts(provider->getProxyListForUrl(url)), expectedHttpHosts());
}

TEST(AllocationFailureTest, ExtractProxyFromUrlPassesTheFailureOn) {
  const std::wstring lists[] = {
      L"http=automatic-proxy.example.net:8080 fallback:1",
      L"ftp=f:21;http=http://[2001:db8::1234:5678]:3128/",
  };
  const std::wstring expectedHosts[] = {L"automatic-proxy.example.net", L"2001:db8::1234:5678"};
  for (std::size_t i = 0; i < std::size(lists); ++i) {
    SCOPED_TRACE(i);
    ProxyInfo result(L"", 0);
    const std::size_t allocations = failEachAllocationInTurn(
        nothing, [&] { result = extractProxyFromUrl(lists[i], L"http://a.example/"); },
        [&] { EXPECT_EQ(result.getHost(), L""); });
    EXPECT_GT(allocations, 0U);
    EXPECT_EQ(result.getHost(), expectedHosts[i]);
  }
}

}  // namespace
