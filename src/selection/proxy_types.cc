// SPDX-License-Identifier: MIT
// The built-in proxy types. None of them remembers anything between calls:
// caching answers per URL is the provider's work.
#include "webproxy/proxy_types.h"

#include <utility>

#include "selection/require.h"
#include "webproxy/proxy_list.h"

using webproxy::detail::requireNonNull;

// The source is taken first, so that an exception from its getter releases the
// reference again and leaves its count as it was.
AutoDetectProxyType::AutoDetectProxyType(std::shared_ptr<webproxy::SystemProxiesIntf> settings)
    : settings_(requireNonNull(std::move(settings), "AutoDetectProxyType: settings is null")),
      autoDetectURL_(settings_->getAutoDetectURL()) {}

AutoDetectProxyType::~AutoDetectProxyType() = default;

webproxy::ProxyInfo AutoDetectProxyType::getProxyForUrl(const std::wstring& url) const {
  return extractProxyFromUrl(settings_->findProxyForURL(url, autoDetectURL_), url);
}

bool AutoDetectProxyType::isEnabled() const { return !autoDetectURL_.empty(); }

AutoConfigProxyType::AutoConfigProxyType(std::shared_ptr<webproxy::SystemProxiesIntf> settings)
    : settings_(requireNonNull(std::move(settings), "AutoConfigProxyType: settings is null")),
      autoConfigURL_(settings_->getAutoConfigURL()) {}

AutoConfigProxyType::~AutoConfigProxyType() = default;

webproxy::ProxyInfo AutoConfigProxyType::getProxyForUrl(const std::wstring& url) const {
  return extractProxyFromUrl(settings_->findProxyForURL(url, autoConfigURL_), url);
}

bool AutoConfigProxyType::isEnabled() const { return !autoConfigURL_.empty(); }

ManualProxyType::ManualProxyType(const std::wstring& serverList) : serverList_(serverList) {}

ManualProxyType::~ManualProxyType() = default;

webproxy::ProxyInfo ManualProxyType::getProxyForUrl(const std::wstring& url) const {
  return extractProxyFromUrl(serverList_, url);
}

bool ManualProxyType::isEnabled() const { return !serverList_.empty(); }
