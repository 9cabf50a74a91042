// webproxy::ProxyProvider and createProxyProvider.
#include "webproxy/proxy_provider.h"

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

  std::vector<ProxyInfo> list;
  for (const auto& type : chain_) {
    if (type->isEnabled()) list.push_back(type->getProxyForUrl(url));
  }
  // Map iterators survive insertions, so the hint is still usable even if a
  // proxy type looked this URL up re-entrantly; an entry stored meanwhile is
  // kept and returned, and this list is dropped.
  return cache_.emplace_hint(hint, url, std::move(list))->second;
}

std::shared_ptr<ProxyProvider> createProxyProvider() {
  auto settings = std::make_shared<DefaultSystemProxies>();
  return std::make_shared<ProxyProvider>(std::move(settings),
                                         std::vector<std::shared_ptr<ProxyTypeIntf>>{});
}

}  // namespace webproxy
