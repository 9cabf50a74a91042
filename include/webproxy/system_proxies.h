// SPDX-License-Identifier: MIT
// The settings source interface, its default implementation and the two free
// functions behind it.
#ifndef WEBPROXY_SYSTEM_PROXIES_H_
#define WEBPROXY_SYSTEM_PROXIES_H_

#include <string>

#include "webproxy/export.h"

namespace webproxy {

// Where the built-in proxy types get their configuration. A host with settings
// of its own implements this interface from this header alone and passes it,
// by shared pointer, to the ProxyProvider constructor; the library exports
// nothing for it. Every result is a new string owned by the caller; an empty
// setting means "not configured" and disables the proxy type that needs it.
//
// The three getters are asked once each, while a provider (or an automatic
// type) is constructed, and never again: a change of setting needs a new
// provider. An exception from any operation passes out of the library call
// that asked, unchanged.
class SystemProxiesIntf {
 public:
  virtual ~SystemProxiesIntf() = default;

  // The proxy list string for `url`, worked out from `configUrl` (the
  // auto-config or auto-detect URL of the type that asks); empty when there is
  // none. The built-in automatic types call it at every lookup of a URL their
  // provider has not cached, so an implementation shared between threads must
  // bear concurrent calls. Only the first applying entry of the answer is
  // used; an empty answer yields a record with an empty host.
  virtual std::wstring findProxyForURL(const std::wstring& url,
                                       const std::wstring& configUrl) const = 0;
  virtual std::wstring getAutoConfigURL() const = 0;
  virtual std::wstring getAutoDetectURL() const = 0;
  // A proxy list string, as read by extractProxyFromUrl.
  virtual std::wstring getManualServerList() const = 0;
};

// The library's own settings source. It reads the settings once, in its
// constructor, through ::getProxySettings, and hands every evaluation to
// ::findProxyForURL; in this build both report nothing, so every setting is
// empty. It never changes after construction: any of its operations may run on
// several threads at once.
class WEBPROXY_API DefaultSystemProxies : public SystemProxiesIntf {
 public:
  DefaultSystemProxies();
  ~DefaultSystemProxies() override;

  std::wstring findProxyForURL(const std::wstring& url,
                               const std::wstring& configUrl) const override;
  std::wstring getAutoConfigURL() const override;
  std::wstring getAutoDetectURL() const override;
  std::wstring getManualServerList() const override;

 private:
  std::wstring autoConfigURL_;
  std::wstring autoDetectURL_;
  std::wstring manualServerList_;
};

}  // namespace webproxy

// Fills, in this order, the auto-detect URL, the auto-config URL and the manual
// server list, replacing what they held. This build has no system settings and
// assigns the empty string to all three.
WEBPROXY_API void getProxySettings(std::wstring& autoDetectURL, std::wstring& autoConfigURL,
                                   std::wstring& manualServerList);

// The proxy list string for `url` worked out from `configUrl`. This build
// evaluates no scripts and returns the empty string for any arguments.
WEBPROXY_API std::wstring findProxyForURL(const std::wstring& url, const std::wstring& configUrl);

#endif  // WEBPROXY_SYSTEM_PROXIES_H_
