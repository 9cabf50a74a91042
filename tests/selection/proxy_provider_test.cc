// SPDX-License-Identifier: MIT
// webproxy::ProxyProvider: the order of its questions, its chain and its cache.
#include "webproxy/proxy_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "support/fakes.h"
#include "webproxy/proxy_types.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using webproxy::ProxyInfo;
using webproxy::ProxyProvider;
using webproxy::ProxyTypeIntf;
using webproxy::testing::FakeFailure;
using webproxy::testing::Journal;
using webproxy::testing::RecordingSettings;
using webproxy::testing::RecordingType;
using Types = std::vector<std::shared_ptr<ProxyTypeIntf>>;

// Runs ProxyProvider against fakes that write their calls into one shared journal, so the tests
// can check which questions are asked and in what order. The fixture owns the journal and the
// settings; a test builds a provider, often clears the journal to drop the constructor's
// questions, and then looks up URLs. Lists are compared by address as well as by content, because
// a cached answer is handed out by reference. The remaining tests cover exceptions, a nested
// lookup, reference counts and null arguments.
static_assert(!std::is_copy_constructible_v<ProxyProvider> &&
              !std::is_move_constructible_v<ProxyProvider>);
// The address comparisons below rely on this: a list returned by value would have a new address at
// each call.
static_assert(std::is_same_v<
              decltype(std::declval<const ProxyProvider&>().getProxyListForUrl(std::wstring())),
              const std::vector<ProxyInfo>&>);

std::vector<std::wstring> hosts(const std::vector<ProxyInfo>& list) {
  std::vector<std::wstring> result;
  for (const auto& info : list) result.push_back(info.getHost());
  return result;
}

class ProxyProviderTest : public ::testing::Test {
 protected:
  // Must stay above settings: members are initialised in declaration order, and settings is built
  // from the journal.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<RecordingSettings> settings = std::make_shared<RecordingSettings>(journal);

  // The port is 1 for each of these records, so the tests tell them apart by host.
  std::shared_ptr<RecordingType> type(const wchar_t* name, bool enabled, const wchar_t* host) {
    return std::make_shared<RecordingType>(journal, name, enabled, ProxyInfo(host, 1));
  }
  // Every built-in type enabled: each answers with its own host.
  void enableBuiltIns() {
    settings->autoDetectURL = L"http://detect/";
    settings->autoConfigURL = L"http://config/";
    settings->manualServerList = L"manual:3128";
    // Both automatic types get this one answer, so "auto" appears twice when the whole chain is
    // enabled.
    settings->answer = L"auto:8080";
  }
};

TEST(CreateProxyProviderTest, AnswersEveryUrlWithTheSameEmptyList) {
  const auto provider = webproxy::createProxyProvider();
  const auto& first = provider->getProxyListForUrl(L"http://a.example/");
  EXPECT_THAT(first, IsEmpty());
  EXPECT_EQ(&provider->getProxyListForUrl(L"http://a.example/"), &first);
  // The first provider is still alive here, so a new one cannot happen to reuse its address.
  EXPECT_NE(webproxy::createProxyProvider(), provider);
}

TEST_F(ProxyProviderTest, ConstructionAsksThreeQuestionsInOrderAndKeepsNoReference) {
  const auto extra = type(L"extra", true, L"x");
  const ProxyProvider provider(settings, {extra});
  // An exact match: the extra type is not asked anything during construction.
  EXPECT_THAT(*journal,
              ElementsAre(L"getManualServerList", L"getAutoDetectURL", L"getAutoConfigURL"));
  EXPECT_EQ(settings.use_count(), 3);  // this test and the two automatic types
  // One reference is the local variable, the other the provider's copy of the list; the braced
  // temporary is already gone.
  EXPECT_EQ(extra.use_count(), 2);
}

TEST_F(ProxyProviderTest, WalksExtraTypesInOrderThenTheBuiltInOnes) {
  enableBuiltIns();
  const auto first = type(L"first", true, L"");
  const auto off = type(L"off", false, L"never");
  // The same object stands in the list twice to show that duplicates are kept and asked again.
  Types extras = {first, off, first};
  const ProxyProvider provider(settings, extras);
  extras.clear();  // the provider copied the list
  journal->clear();

  const auto& list = provider.getProxyListForUrl(L"http://a/");
  // The empty host from "first" still counts as an entry, while "off" adds nothing.
  EXPECT_THAT(hosts(list), ElementsAre(L"", L"", L"auto", L"auto", L"manual"));
  EXPECT_EQ(list[4].getPort(), 3128);
  // The manual list is missing here because it was read during construction.
  EXPECT_THAT(*journal,
              ElementsAre(L"first.isEnabled", L"first.getProxyForUrl(http://a/)", L"off.isEnabled",
                          L"first.isEnabled", L"first.getProxyForUrl(http://a/)",
                          L"findProxyForURL(http://a/, http://detect/)",
                          L"findProxyForURL(http://a/, http://config/)"));
}

TEST_F(ProxyProviderTest, AsksTheManualListEvenWhenEmptyAndAppendsEveryBuiltIn) {
  settings->manualServerList = L"";
  const ProxyProvider disabled(settings, {});
  EXPECT_THAT(disabled.getProxyListForUrl(L"http://a/"), IsEmpty());
  EXPECT_EQ(journal->front(), L"getManualServerList");

  enableBuiltIns();
  // A second provider is needed because the settings are asked at construction.
  const ProxyProvider enabled(settings, {});
  EXPECT_EQ(enabled.getProxyListForUrl(L"http://a/").size(), 3U);
}

TEST_F(ProxyProviderTest, ARepeatedUrlAsksNothingAndReturnsTheSameList) {
  const auto extra = type(L"t", true, L"x");
  const ProxyProvider provider(settings, {extra});
  const auto& first = provider.getProxyListForUrl(L"http://a/");
  journal->clear();
  // If the second lookup asked the type again, it would return "changed".
  extra->record.setHost(L"changed");
  const auto& second = provider.getProxyListForUrl(L"http://a/");
  EXPECT_EQ(&first, &second);
  EXPECT_THAT(hosts(second), ElementsAre(L"x"));
  EXPECT_THAT(*journal, IsEmpty());
  // A shared type's new state shows for a URL not yet cached.
  EXPECT_THAT(hosts(provider.getProxyListForUrl(L"http://b/")), ElementsAre(L"changed"));
}

TEST_F(ProxyProviderTest, EveryDistinctUrlTextIsItsOwnEntry) {
  const auto extra = type(L"t", true, L"x");
  const ProxyProvider provider(settings, {extra});
  // These differ only in case, a final slash or a trailing blank, or are empty; the cache does not
  // normalise any of them.
  const std::wstring urls[] = {L"http://a/", L"HTTP://a/", L"http://a", L"http://a/ ", L""};
  std::vector<const std::vector<ProxyInfo>*> lists;
  for (const auto& url : urls) lists.push_back(&provider.getProxyListForUrl(url));
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (std::size_t j = i + 1; j < lists.size(); ++j) EXPECT_NE(lists[i], lists[j]);
  }
  journal->clear();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // Also shows that storing the later lists did not move the earlier ones.
    EXPECT_EQ(&provider.getProxyListForUrl(urls[i]), lists[i]);
  }
  EXPECT_THAT(*journal, IsEmpty());
}

TEST_F(ProxyProviderTest, AStoredListStaysInPlaceWhileTheCacheGrows) {
  const ProxyProvider provider(settings, {type(L"t", true, L"x")});
  const auto& first = provider.getProxyListForUrl(L"http://a/");
  // Watches the list's own buffer too, since the vector object could stay put while its elements
  // were replaced.
  const ProxyInfo* record = first.data();
  for (int i = 0; i < 5000; ++i) provider.getProxyListForUrl(L"http://" + std::to_wstring(i));
  EXPECT_EQ(&provider.getProxyListForUrl(L"http://a/"), &first);
  EXPECT_EQ(first.data(), record);
  EXPECT_THAT(hosts(first), ElementsAre(L"x"));
}

TEST_F(ProxyProviderTest, AFailedLookupStoresNothing) {
  const auto good = type(L"good", true, L"g");
  const auto bad = type(L"bad", true, L"b");
  // The good type comes first, so a partial list already exists when the bad one throws.
  const ProxyProvider provider(settings, {good, bad});
  const auto& other = provider.getProxyListForUrl(L"http://other/");

  for (bool fromIsEnabled : {true, false}) {
    SCOPED_TRACE(fromIsEnabled ? "isEnabled throws" : "getProxyForUrl throws");
    // Each pass needs a fresh URL, because the successful retry leaves its own URL cached.
    const std::wstring url = fromIsEnabled ? L"http://a/" : L"http://b/";
    bad->throwFromIsEnabled = fromIsEnabled;
    bad->throwFromGetProxy = !fromIsEnabled;
    EXPECT_THROW(provider.getProxyListForUrl(url), FakeFailure);
    bad->throwFromIsEnabled = bad->throwFromGetProxy = false;
    journal->clear();
    EXPECT_THAT(hosts(provider.getProxyListForUrl(url)), ElementsAre(L"g", L"b"));
    ASSERT_FALSE(journal->empty());
    EXPECT_EQ(journal->front(), L"good.isEnabled");  // the whole chain again
    EXPECT_EQ(&provider.getProxyListForUrl(L"http://other/"), &other);
  }
}

TEST_F(ProxyProviderTest, AReentrantLookupOfTheSameUrlKeepsTheFirstStoredList) {
  const auto outer = type(L"outer", true, L"outer");
  // The hook is set before the provider exists, so it reaches the provider through this pointer,
  // which must be filled in before the first lookup.
  const ProxyProvider* self = nullptr;
  const std::vector<ProxyInfo>* inner = nullptr;
  bool nested = false;
  outer->duringGetProxy = [&](const std::wstring& url) {
    // The URL is not cached yet during the nested call, so the hook runs again; without this flag
    // it would recurse without end.
    if (nested) return;
    nested = true;
    inner = &self->getProxyListForUrl(url);  // stored first, by the nested call
    // Changed once the nested list is stored, so the outer walk's own answer can be told from it.
    outer->record.setHost(L"inner-done");
  };
  const ProxyProvider provider(settings, {outer});
  self = &provider;
  const auto& result = provider.getProxyListForUrl(L"http://a/");
  // The outer lookup returns the list already stored, so the reference the nested caller received
  // stays valid.
  EXPECT_EQ(&result, inner);
  EXPECT_THAT(hosts(result), ElementsAre(L"outer"));
}

TEST_F(ProxyProviderTest, AFailingConstructorReleasesWhatItMade) {
  const auto extra = type(L"extra", true, L"x");
  // A throw at a later question can come when an automatic type already holds the settings; the
  // counts must fall back to 1, the test's own reference.
  for (const wchar_t* call : {L"getManualServerList", L"getAutoDetectURL", L"getAutoConfigURL"}) {
    SCOPED_TRACE(testing::Message() << call);
    settings->throwingCall = call;
    EXPECT_THROW(ProxyProvider(settings, {extra}), FakeFailure);
    EXPECT_EQ(settings.use_count(), 1);
    EXPECT_EQ(extra.use_count(), 1);
  }
}

TEST_F(ProxyProviderTest, RejectsNullArgumentsBeforeAskingAnything) {
  try {
    ProxyProvider provider(nullptr, {});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("settings"));
  }
  try {
    // The null stands after a valid type, so checking the first element alone would miss it.
    ProxyProvider provider(settings, {type(L"t", true, L"x"), nullptr});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("extraProxyTypes"));
  }
  // The second attempt passed usable settings, so the list must have been checked before the first
  // question.
  EXPECT_THAT(*journal, IsEmpty());
}

}  // namespace
