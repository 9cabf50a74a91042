// SPDX-License-Identifier: MIT
// The default settings source and the free functions behind it report nothing.
#include "webproxy/system_proxies.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

// Checks that the settings interface is abstract and can be destroyed through a base pointer, then
// that the default source and the free functions give empty strings for settings and proxy answers
// alike. No state passes between the tests.
static_assert(std::is_abstract_v<webproxy::SystemProxiesIntf>);
static_assert(std::has_virtual_destructor_v<webproxy::SystemProxiesIntf>);
static_assert(std::is_base_of_v<webproxy::SystemProxiesIntf, webproxy::DefaultSystemProxies>);

TEST(SystemProxiesTest, GetProxySettingsEmptiesAllThreeArguments) {
  // The arguments start non-empty, so a function that left them alone would fail here.
  std::wstring autoDetect = L"http://wpad/wpad.dat";
  std::wstring autoConfig = L"http://config/proxy.pac";
  std::wstring manual = L"proxy:3128";
  getProxySettings(autoDetect, autoConfig, manual);
  EXPECT_EQ(autoDetect, L"");
  EXPECT_EQ(autoConfig, L"");
  EXPECT_EQ(manual, L"");
}

TEST(SystemProxiesTest, FreeFindProxyForUrlAnswersEmpty) {
  EXPECT_EQ(findProxyForURL(L"http://a.example/", L"http://config/proxy.pac"), L"");
  EXPECT_EQ(findProxyForURL(L"", L""), L"");
}

TEST(SystemProxiesTest, DefaultSourceReportsNoSettings) {
  const webproxy::DefaultSystemProxies settings;
  // Calling through the interface exercises the virtual overrides.
  const webproxy::SystemProxiesIntf& source = settings;
  EXPECT_EQ(source.getAutoConfigURL(), L"");
  EXPECT_EQ(source.getAutoDetectURL(), L"");
  EXPECT_EQ(source.getManualServerList(), L"");
  EXPECT_EQ(source.findProxyForURL(L"http://a.example/", L"http://config/proxy.pac"), L"");
  EXPECT_EQ(source.findProxyForURL(L"", L""), L"");
}

TEST(SystemProxiesTest, GettersReturnIndependentCopies) {
  const webproxy::DefaultSystemProxies settings;
  std::wstring list = settings.getManualServerList();
  // Writes to the caller's own string; the next call must not see the change.
  list = L"changed";
  EXPECT_EQ(settings.getManualServerList(), L"");
}

}  // namespace
