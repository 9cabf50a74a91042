// SPDX-License-Identifier: MIT
// webproxy::ProxyProvider: runs the proxy type chain and caches its answer per URL.
#ifndef WEBPROXY_PROXY_PROVIDER_H_
#define WEBPROXY_PROXY_PROVIDER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "webproxy/export.h"
#include "webproxy/proxy_info.h"
#include "webproxy/proxy_type.h"
#include "webproxy/system_proxies.h"

namespace webproxy {

// Answers, for each URL, the list of proxies to try: one record per enabled
// proxy type, in chain order. The chain is the caller's extra types, in their
// order, followed by the built-in AutoDetectProxyType, AutoConfigProxyType and
// ManualProxyType. Each distinct URL text (compared exactly, code unit by code
// unit) runs the chain once; the list is cached for the provider's life and
// never refreshed, evicted or moved.
//
// Calls on one provider must never overlap, not even for different URLs:
// getProxyListForUrl fills the cache although it is const. A host that looks
// up from several threads serialises the calls (one mutex per provider) or
// gives each thread a provider of its own. Different providers share nothing
// but what the caller gives them; a settings source or proxy type given to
// providers on several threads must bear concurrent calls.
class WEBPROXY_API ProxyProvider {
 public:
  // Asks `settings` for the manual server list, the auto-detect URL and the
  // auto-config URL, once each and in that order, and builds the chain. Holds
  // no reference to `settings` itself: the two automatic types share it. The
  // list of extra types is copied; the types are shared. Throws
  // std::invalid_argument, before anything is asked, when `settings` or an
  // entry of `extraProxyTypes` is null; any other exception passes out with
  // everything made so far released.
  ProxyProvider(std::shared_ptr<SystemProxiesIntf> settings,
                const std::vector<std::shared_ptr<ProxyTypeIntf>>& extraProxyTypes);
  ~ProxyProvider();
  ProxyProvider(const ProxyProvider&) = delete;
  ProxyProvider& operator=(const ProxyProvider&) = delete;

  // The proxies for `url`, to be tried in order; an empty list means go
  // direct. A record with an empty host comes from an enabled type that found
  // no entry for this URL: callers skip it. The reference is into the
  // provider's cache and stays valid, its list unchanged, until the provider is
  // destroyed. A repeated URL asks no proxy type anything. An exception from a
  // proxy type or from allocation passes out and stores nothing: the next call
  // for the same URL walks the chain again.
  const std::vector<ProxyInfo>& getProxyListForUrl(const std::wstring& url) const;

 private:
  mutable std::map<std::wstring, std::vector<ProxyInfo>> cache_;
  std::vector<std::shared_ptr<ProxyTypeIntf>> chain_;
  std::wstring manualServerList_;
};

// A new provider over a new DefaultSystemProxies, with no extra proxy types,
// owned by the caller through the returned pointer (never null). In this build
// it answers every URL with an empty list; a host with settings of its own
// constructs ProxyProvider over its own SystemProxiesIntf instead. Every call
// makes an independent provider, so calls may run on several threads at once.
// Throws std::bad_alloc when memory runs out.
WEBPROXY_API std::shared_ptr<ProxyProvider> createProxyProvider();

}  // namespace webproxy

#endif  // WEBPROXY_PROXY_PROVIDER_H_
