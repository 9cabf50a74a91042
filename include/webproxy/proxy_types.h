// SPDX-License-Identifier: MIT
// The three built-in proxy types: automatic detection, an automatic
// configuration script and a manually entered server list.
#ifndef WEBPROXY_PROXY_TYPES_H_
#define WEBPROXY_PROXY_TYPES_H_

#include <memory>
#include <string>

#include "webproxy/export.h"
#include "webproxy/proxy_info.h"
#include "webproxy/proxy_type.h"
#include "webproxy/system_proxies.h"

// The proxy that a settings source finds for a URL by way of its auto-detect
// URL. The URL is read once, during construction, and never refreshed, so
// whether the type is enabled (the URL is not empty) is fixed for its life.
// Every getProxyForUrl asks the source's findProxyForURL anew (the URL first,
// the auto-detect URL second) and parses the answer with extractProxyFromUrl;
// an exception from the source passes out unchanged. Shares ownership of the
// source. Immutable: getProxyForUrl is as safe to call concurrently as the
// source's findProxyForURL, and isEnabled always is.
class WEBPROXY_API AutoDetectProxyType : public webproxy::ProxyTypeIntf {
 public:
  // Reads getAutoDetectURL once. Throws std::invalid_argument for a null
  // source, before anything else; an exception from the source passes out and
  // leaves its reference count as it was.
  explicit AutoDetectProxyType(std::shared_ptr<webproxy::SystemProxiesIntf> settings);
  ~AutoDetectProxyType() override;
  AutoDetectProxyType(const AutoDetectProxyType&) = delete;
  AutoDetectProxyType& operator=(const AutoDetectProxyType&) = delete;

  webproxy::ProxyInfo getProxyForUrl(const std::wstring& url) const override;
  bool isEnabled() const override;

 private:
  std::shared_ptr<webproxy::SystemProxiesIntf> settings_;
  std::wstring autoDetectURL_;
};

// As AutoDetectProxyType, by way of the settings source's auto-config URL.
class WEBPROXY_API AutoConfigProxyType : public webproxy::ProxyTypeIntf {
 public:
  // Reads getAutoConfigURL once; failures as for AutoDetectProxyType.
  explicit AutoConfigProxyType(std::shared_ptr<webproxy::SystemProxiesIntf> settings);
  ~AutoConfigProxyType() override;
  AutoConfigProxyType(const AutoConfigProxyType&) = delete;
  AutoConfigProxyType& operator=(const AutoConfigProxyType&) = delete;

  webproxy::ProxyInfo getProxyForUrl(const std::wstring& url) const override;
  bool isEnabled() const override;

 private:
  std::shared_ptr<webproxy::SystemProxiesIntf> settings_;
  std::wstring autoConfigURL_;
};

// The entry of a fixed proxy list string that applies to a URL. Enabled when
// the string is not empty; its content is not looked at until a lookup.
// Immutable: any call may run on several threads at once.
class WEBPROXY_API ManualProxyType : public webproxy::ProxyTypeIntf {
 public:
  // Copies `serverList`, a proxy list string as read by extractProxyFromUrl.
  explicit ManualProxyType(const std::wstring& serverList);
  ~ManualProxyType() override;
  ManualProxyType(const ManualProxyType&) = delete;
  ManualProxyType& operator=(const ManualProxyType&) = delete;

  webproxy::ProxyInfo getProxyForUrl(const std::wstring& url) const override;
  bool isEnabled() const override;

 private:
  std::wstring serverList_;
};

#endif  // WEBPROXY_PROXY_TYPES_H_
