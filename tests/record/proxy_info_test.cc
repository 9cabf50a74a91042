// SPDX-License-Identifier: MIT
// webproxy::ProxyInfo: a plain value whose fields are stored as given.
#include "webproxy/proxy_info.h"

#include <gtest/gtest.h>

#include <climits>
#include <type_traits>

namespace {

using webproxy::ProxyInfo;

// Fixes the type's traits at compile time, then builds records with two or four arguments and
// reads them back after setters, copies and assignment. Each test works on its own local objects,
// so no state is shared and no order between tests matters.
static_assert(!std::is_default_constructible_v<ProxyInfo>);
static_assert(std::is_copy_constructible_v<ProxyInfo> && std::is_copy_assignable_v<ProxyInfo>);
// With a move that may throw, std::vector would copy these copyable records when it grows.
static_assert(std::is_nothrow_move_constructible_v<ProxyInfo>);
static_assert(!std::is_polymorphic_v<ProxyInfo>);

TEST(ProxyInfoTest, TwoArgumentRecordHasNoCredentials) {
  const ProxyInfo info(L"proxy.example", 3128);
  EXPECT_EQ(info.getHost(), L"proxy.example");
  EXPECT_EQ(info.getPort(), 3128);
  EXPECT_EQ(info.getUserName(), L"");
  EXPECT_EQ(info.getPassword(), L"");
}

TEST(ProxyInfoTest, FourArgumentRecordTakesUserNameBeforePassword) {
  const ProxyInfo info(L"proxy.example", 8080, L"alice", L"secret");
  EXPECT_EQ(info.getUserName(), L"alice");
  EXPECT_EQ(info.getPassword(), L"secret");
}

TEST(ProxyInfoTest, StoresAnyHostAndPortUnchanged) {
  // Shows there is no clamping or narrowing: cut to 16 bits, 65536 would read back as 0 and -1 as
  // 65535.
  for (int port : {0, -1, 65536, INT_MIN, INT_MAX}) {
    const ProxyInfo info(L"", port);
    EXPECT_EQ(info.getHost(), L"");
    EXPECT_EQ(info.getPort(), port);
  }
}

TEST(ProxyInfoTest, EachSetterChangesItsOwnFieldOnly) {
  ProxyInfo info(L"h", 1, L"u", L"p");
  // Taken before the setter runs. Had getHost returned a copy, this name would still read "h"
  // afterwards.
  const std::wstring& host = info.getHost();
  info.setHost(L"host");
  EXPECT_EQ(host, L"host");  // the reference shows the change
  info.setPort(2);
  info.setUserName(L"user");
  EXPECT_EQ(info.getHost(), L"host");
  EXPECT_EQ(info.getPort(), 2);
  EXPECT_EQ(info.getUserName(), L"user");
  EXPECT_EQ(info.getPassword(), L"p");
  info.setPassword(L"pass");
  EXPECT_EQ(info.getUserName(), L"user");
  EXPECT_EQ(info.getPassword(), L"pass");
}

TEST(ProxyInfoTest, CopiesAreIndependent) {
  ProxyInfo original(L"a-long-enough-host-name.example", 1, L"user", L"pass");
  ProxyInfo copy = original;
  copy.setHost(L"other");
  copy.setUserName(L"u2");
  original.setPassword(L"p2");
  original.setPort(7);
  EXPECT_EQ(original.getHost(), L"a-long-enough-host-name.example");
  EXPECT_EQ(original.getUserName(), L"user");
  EXPECT_EQ(copy.getPassword(), L"pass");
  EXPECT_EQ(copy.getPort(), 1);

  ProxyInfo assigned(L"x", 0);
  // Copies the state after the changes above, hence "p2" below, and replaces every old value of
  // the target.
  assigned = original;
  original.setHost(L"changed");
  EXPECT_EQ(assigned.getHost(), L"a-long-enough-host-name.example");
  EXPECT_EQ(assigned.getPassword(), L"p2");
}

}  // namespace
