// SPDX-License-Identifier: MIT
// webproxy::ProxyProvider and createProxyProvider.
#include "webproxy/proxy_provider.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include "webproxy/proxy_types.h"

namespace webproxy {

namespace {

// Null arguments are rejected before the settings source is asked anything.
std::shared_ptr<SystemProxiesIntf> checkedArguments(
    std::shared_ptr<SystemProxiesIntf> settings,
    const std::vector<std::shared_ptr<ProxyTypeIntf>>& extraProxyTypes) {
  if (!settings) throw std::invalid_argument("ProxyProvider: settings is null");
  for (const auto& type : extraProxyTypes) {
    if (!type) throw std::invalid_argument("ProxyProvider: extraProxyTypes holds a null entry");
  }
  return settings;
}

// The records of one lookup, gathered in place so that the stored list is
// allocated once, at its exact size. Chains longer than kInPlace spill the
// rest into a vector of their own.
class Records {
 public:
  void add(ProxyInfo&& record) {
    if (inPlace_ < kInPlace) {
      slots_[inPlace_++].emplace(std::move(record));
    } else {
      spilled_.push_back(std::move(record));
    }
  }

  std::vector<ProxyInfo> take() {
    std::vector<ProxyInfo> list;
    list.reserve(inPlace_ + spilled_.size());
    for (std::size_t i = 0; i < inPlace_; ++i) list.push_back(std::move(*slots_[i]));
    list.insert(list.end(), std::make_move_iterator(spilled_.begin()),
                std::make_move_iterator(spilled_.end()));
    return list;
  }

 private:
  static constexpr std::size_t kInPlace = 8;
  std::array<std::optional<ProxyInfo>, kInPlace> slots_;
  std::size_t inPlace_ = 0;
  std::vector<ProxyInfo> spilled_;
};

}  // namespace

ProxyProvider::ProxyProvider(std::shared_ptr<SystemProxiesIntf> settings,
                             const std::vector<std::shared_ptr<ProxyTypeIntf>>& extraProxyTypes) {
  settings = checkedArguments(std::move(settings), extraProxyTypes);
  // All three settings are read before the chain takes anything.
  manualServerList_ = settings->getManualServerList();
  std::shared_ptr<ProxyTypeIntf> autoDetect = std::make_shared<AutoDetectProxyType>(settings);
  std::shared_ptr<ProxyTypeIntf> autoConfig = std::make_shared<AutoConfigProxyType>(settings);
  std::shared_ptr<ProxyTypeIntf> manual = std::make_shared<ManualProxyType>(manualServerList_);
  chain_.reserve(extraProxyTypes.size() + 3);
  chain_.insert(chain_.end(), extraProxyTypes.begin(), extraProxyTypes.end());
  chain_.push_back(std::move(autoDetect));
  chain_.push_back(std::move(autoConfig));
  chain_.push_back(std::move(manual));
}

ProxyProvider::~ProxyProvider() = default;

const std::vector<ProxyInfo>& ProxyProvider::getProxyListForUrl(const std::wstring& url) const {
  const auto hint = cache_.lower_bound(url);
  if (hint != cache_.end() && hint->first == url) return hint->second;

  Records records;
  for (const auto& type : chain_) {
    if (type->isEnabled()) records.add(type->getProxyForUrl(url));
  }
  // Map iterators survive insertions, so the hint is still usable even if a
  // proxy type looked this URL up re-entrantly; an entry stored meanwhile is
  // kept and returned, and this list is dropped.
  return cache_.emplace_hint(hint, url, records.take())->second;
}

std::shared_ptr<ProxyProvider> createProxyProvider() {
  auto settings = std::make_shared<DefaultSystemProxies>();
  return std::make_shared<ProxyProvider>(std::move(settings),
                                         std::vector<std::shared_ptr<ProxyTypeIntf>>{});
}

}  // namespace webproxy
