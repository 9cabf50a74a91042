// SPDX-License-Identifier: MIT
// The inputs shared by the timed benchmarks and the instruction counts.
#include "workloads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "split_first.h"
#include "webproxy/proxy_list.h"
#include "webproxy/proxy_types.h"

namespace bench {

namespace {

// `count` entries of about 30 code units: scheme-qualified entries for other
// schemes, then one for http.
std::wstring listEndingWithHttp(int count) {
  std::wstring list;
  for (int i = 1; i < count; ++i) {
    list += L"s" + std::to_wstring(i) + L"=proxy" + std::to_wstring(i) + L".corp.example:3128;";
  }
  return list + L"http=proxy.corp.example:3128";
}

// Lists as desktops and scripts write them: `count` entries for other schemes,
// every tenth of them https= (which begins like an http:// URL and is passed
// over once the scheme test fails), then the http entry.
std::wstring listWithNearMisses(int count) {
  std::wstring list;
  for (int i = 1; i < count; ++i) {
    const std::wstring n = std::to_wstring(i);
    list += i % 10 == 0 ? L"https=secure" + n + L".corp.example:443;"
                        : L"ftp" + n + L"=files" + n + L".corp.example:2121;";
  }
  return list + L"http=gateway.corp.example:3128";
}

[[noreturn]] void fail(const ParseWorkload& w, const char* what) {
  std::fprintf(stderr, "workload %s: %s\n", w.name, what);
  std::abort();
}

void check(ParseWorkload& w) {
  const webproxy::ProxyInfo ours = extractProxyFromUrl(w.list, w.url);
  const webproxy::ProxyInfo direct = splitFirstExtract(w.list, w.url);
  if (ours.getHost() != direct.getHost() || ours.getPort() != direct.getPort()) {
    fail(w, "the library and the split-first baseline disagree");
  }
  w.host = ours.getHost();
  const auto at = w.list.find(w.mark);
  if (w.host.empty() != (at == std::wstring::npos)) fail(w, "the scan mark does not fit");
  if (at != std::wstring::npos) {
    // The mark and the host lie in one entry, the mark no later than the host's end.
    const auto entryEnd = std::min(w.list.find_first_of(L" ;", at), w.list.size());
    const auto hostAt = w.list.rfind(w.host, entryEnd - w.host.size());
    if (hostAt == std::wstring::npos || hostAt + w.host.size() < at + 1 ||
        w.list.find_last_of(L" ;", hostAt) != w.list.find_last_of(L" ;", at)) {
      fail(w, "the scan mark does not stand in the applying entry");
    }
  }
  w.scanned = at == std::wstring::npos ? w.list.size() : at + 1;
}

class ManualSettings : public webproxy::SystemProxiesIntf {
 public:
  std::wstring findProxyForURL(const std::wstring&, const std::wstring&) const override {
    return {};
  }
  std::wstring getAutoConfigURL() const override { return {}; }
  std::wstring getAutoDetectURL() const override { return {}; }
  std::wstring getManualServerList() const override { return kManualList; }
};

}  // namespace

std::vector<ParseWorkload> makeParseWorkloads() {
  const std::wstring url = L"http://www.example.com/index.html";
  std::vector<ParseWorkload> workloads;
  workloads.push_back({"first_of_3_applies",
                       L"http=proxy.corp.example:3128 https=secure.corp.example:443 direct:80",
                       url,
                       L'h',
                       {},
                       0});
  workloads.push_back({"last_of_50_applies", listEndingWithHttp(50), url, L'h', {}, 0});
  workloads.push_back({"last_of_2000_applies", listEndingWithHttp(2000), url, L'h', {}, 0});
  workloads.push_back(
      {"none_of_50_applies", listEndingWithHttp(50), L"gopher://www.example.com/", L'g', {}, 0});
  // The first entry begins like the URL and is passed over; the second applies.
  workloads.push_back({"second_of_3_after_near_miss",
                       L"http=proxy.corp.example:3128;https=secure.corp.example:443;"
                       L"ftp=files.corp.example:2121",
                       L"https://www.example.com/index.html",
                       L's',
                       {},
                       0});
  // 'g' stands first in the applying entry's host and nowhere before it.
  workloads.push_back({"last_of_50_near_misses", listWithNearMisses(50), url, L'g', {}, 0});
  workloads.push_back({"last_of_2000_near_misses", listWithNearMisses(2000), url, L'g', {}, 0});
  for (ParseWorkload& w : workloads) check(w);
  return workloads;
}

const std::wstring kManualList = L"http=proxy.corp.example:3128 https=secure.corp.example:443";
const std::wstring kExtraLists[2] = {L"https=first.corp.example:8080",
                                     L"https=second.corp.example:8081"};

std::shared_ptr<webproxy::ProxyProvider> makeProvider(int types) {
  std::vector<std::shared_ptr<webproxy::ProxyTypeIntf>> extra;
  for (int i = 0; i + 1 < types; ++i) {
    extra.push_back(std::make_shared<ManualProxyType>(kExtraLists[i]));
  }
  return std::make_shared<webproxy::ProxyProvider>(std::make_shared<ManualSettings>(), extra);
}

std::vector<std::wstring> makeUrls(std::size_t count) {
  std::mt19937 random(42);
  std::vector<std::wstring> urls;
  urls.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::wstring url = L"https://www.example-" + std::to_wstring(i % 97) +
                       L".com/static/assets/images/" + std::to_wstring(i) + L"/picture";
    const std::size_t target = 60 + random() % 41;
    while (url.size() < target) url += L"_x";
    url.resize(std::min<std::size_t>(url.size(), target));
    urls.push_back(std::move(url));
  }
  std::shuffle(urls.begin(), urls.end(), random);
  return urls;
}

}  // namespace bench
