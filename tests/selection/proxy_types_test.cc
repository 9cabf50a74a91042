// SPDX-License-Identifier: MIT
// The built-in proxy types: what they ask their settings source, and when.
#include "webproxy/proxy_types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "support/fakes.h"

namespace {

using ::testing::ElementsAre;
using webproxy::ProxyTypeIntf;
using webproxy::SystemProxiesIntf;
using webproxy::testing::FakeFailure;
using webproxy::testing::Journal;
using webproxy::testing::RecordingSettings;

// Pins down the proxy types at compile time, then runs them against a settings source that writes
// its calls into a shared journal. The typed suite runs each of its tests once per automatic type,
// and the fixture picks the getter name and settings field belonging to that type. Order matters
// inside a test: the stored URL is set before construction, because the constructor reads it, and
// the journal is cleared where construction's own call should not count.
static_assert(std::is_abstract_v<ProxyTypeIntf>);
static_assert(std::has_virtual_destructor_v<ProxyTypeIntf>);
static_assert(!std::is_copy_constructible_v<ManualProxyType> &&
              !std::is_move_constructible_v<ManualProxyType>);
static_assert(!std::is_copy_constructible_v<AutoDetectProxyType> &&
              !std::is_move_constructible_v<AutoDetectProxyType>);
static_assert(!std::is_copy_assignable_v<AutoConfigProxyType> &&
              !std::is_move_assignable_v<AutoConfigProxyType>);

// Being enabled depends on the text being non-empty, not on whether it names a proxy: a lone space
// or semicolon enables the type though the parsed record has no host.
TEST(ManualProxyTypeTest, IsEnabledWhenTheListHoldsAnyCharacter) {
  const ManualProxyType empty(L"");
  EXPECT_FALSE(empty.isEnabled());
  EXPECT_EQ(empty.getProxyForUrl(L"http://a/").getHost(), L"");
  EXPECT_EQ(empty.getProxyForUrl(L"http://a/").getPort(), 0);

  for (const wchar_t* list : {L" ", L";"}) {
    const ManualProxyType separators(list);
    EXPECT_TRUE(separators.isEnabled());
    EXPECT_EQ(separators.getProxyForUrl(L"http://a/").getHost(), L"");
  }
}

// The entry tagged http serves http URLs and the untagged one serves the rest, so ftp gets port
// 8080. The match is case-sensitive: an upper-case HTTP URL misses the http= entry and falls
// through to other.
TEST(ManualProxyTypeTest, ParsesItsListForEachUrl) {
  const ManualProxyType manual(L"http=proxy:3128 other:8080");
  EXPECT_EQ(manual.getProxyForUrl(L"http://a/").getHost(), L"proxy");
  EXPECT_EQ(manual.getProxyForUrl(L"ftp://a/").getPort(), 8080);
  EXPECT_EQ(manual.getProxyForUrl(L"HTTP://a/").getHost(), L"other");
}

// The two automatic types are one design over different settings; each test
// runs over both.
template <class T>
class AutoProxyTypeTest : public ::testing::Test {
 protected:
  // Declared before settings, whose initializer uses this pointer; members are initialized in
  // declaration order.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<RecordingSettings> settings = std::make_shared<RecordingSettings>(journal);

  static const wchar_t* getter() {
    return std::is_same_v<T, AutoDetectProxyType> ? L"getAutoDetectURL" : L"getAutoConfigURL";
  }
  void setStoredUrl(const std::wstring& url) {
    (std::is_same_v<T, AutoDetectProxyType> ? settings->autoDetectURL : settings->autoConfigURL) =
        url;
  }
};

using AutoTypes = ::testing::Types<AutoDetectProxyType, AutoConfigProxyType>;
struct AutoTypeNames {
  template <class T>
  static std::string GetName(int /*index*/) {
    return std::is_same_v<T, AutoDetectProxyType> ? "AutoDetect" : "AutoConfig";
  }
};
TYPED_TEST_SUITE(AutoProxyTypeTest, AutoTypes, AutoTypeNames);

TYPED_TEST(AutoProxyTypeTest, AsksOneQuestionWhileConstructed) {
  this->setStoredUrl(L"http://config/");
  const TypeParam type(this->settings);
  // One entry means the constructor called the type's own getter and nothing else; the same check
  // after isEnabled shows that it works from the stored value.
  EXPECT_THAT(*this->journal, ElementsAre(this->getter()));
  EXPECT_TRUE(type.isEnabled());
  EXPECT_THAT(*this->journal, ElementsAre(this->getter()));
}

TYPED_TEST(AutoProxyTypeTest, EvaluatesEveryCallAnewWithItsStoredUrl) {
  this->setStoredUrl(L"http://config/");
  this->settings->answer = L"http=proxy:3128";
  const TypeParam type(this->settings);
  this->journal->clear();

  for (int i = 0; i < 2; ++i) {
    // The answer has an entry for http alone. Trimming or lower-casing this URL on the way would
    // make it match and yield proxy, so the empty host matters.
    const webproxy::ProxyInfo info = type.getProxyForUrl(L" HTTP://A/");
    EXPECT_EQ(info.getHost(), L"");  // the URL reached the parser unchanged
  }
  EXPECT_EQ(type.getProxyForUrl(L"http://a/").getHost(), L"proxy");
  EXPECT_THAT(*this->journal, ElementsAre(L"findProxyForURL( HTTP://A/, http://config/)",
                                          L"findProxyForURL( HTTP://A/, http://config/)",
                                          L"findProxyForURL(http://a/, http://config/)"));
}

TYPED_TEST(AutoProxyTypeTest, KeepsTheUrlItWasMadeWith) {
  this->setStoredUrl(L"http://old/");
  const TypeParam enabled(this->settings);
  // The source is shared, so a type that read it again later would see this change; each object
  // must keep the value present when it was constructed.
  this->setStoredUrl(L"");
  const TypeParam disabled(this->settings);
  this->setStoredUrl(L"http://new/");
  this->journal->clear();

  EXPECT_TRUE(enabled.isEnabled());
  EXPECT_FALSE(disabled.isEnabled());
  EXPECT_EQ(enabled.getProxyForUrl(L"http://a/").getHost(), L"");  // empty answer
  disabled.getProxyForUrl(L"http://a/");                           // asked all the same
  EXPECT_THAT(*this->journal, ElementsAre(L"findProxyForURL(http://a/, http://old/)",
                                          L"findProxyForURL(http://a/, )"));
}

TYPED_TEST(AutoProxyTypeTest, DefaultSettingsLeaveItDisabled) {
  const TypeParam type(std::make_shared<webproxy::DefaultSystemProxies>());
  EXPECT_FALSE(type.isEnabled());
  EXPECT_EQ(type.getProxyForUrl(L"http://a/").getHost(), L"");
}

TYPED_TEST(AutoProxyTypeTest, AFailingGetterLeavesTheReferenceCountAsItWas) {
  // The fake logs the getter's call and then throws, so the exception leaves a constructor already
  // holding the shared pointer. Unwinding must release that copy, leaving the fixture's as the one
  // reference.
  this->settings->throwingCall = this->getter();
  EXPECT_THROW(TypeParam{this->settings}, FakeFailure);
  EXPECT_EQ(this->settings.use_count(), 1);
}

TYPED_TEST(AutoProxyTypeTest, RejectsANullSource) {
  try {
    TypeParam type{std::shared_ptr<SystemProxiesIntf>()};
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("settings"));
  }
}

TYPED_TEST(AutoProxyTypeTest, TheLastOwnerDestroysTheSource) {
  // A weak pointer adds nothing to use_count. The move below empties the fixture's pointer, so the
  // count of 1 is the type's own reference.
  std::weak_ptr<RecordingSettings> watch = this->settings;
  auto type = std::make_shared<TypeParam>(std::move(this->settings));
  EXPECT_EQ(watch.use_count(), 1);
  type.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ProxyTypesTest, BuiltInTypesAreReachableThroughDynamicCast) {
  // Held through the interface, so the casts test the run-time type.
  const std::shared_ptr<ProxyTypeIntf> type = std::make_shared<ManualProxyType>(L"p:1");
  EXPECT_NE(dynamic_cast<const ManualProxyType*>(type.get()), nullptr);
  EXPECT_EQ(dynamic_cast<const AutoDetectProxyType*>(type.get()), nullptr);
}

}  // namespace
