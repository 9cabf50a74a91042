// SPDX-License-Identifier: MIT
// webproxy::ProxyTypeIntf: one way of finding the proxy for a URL.
#ifndef WEBPROXY_PROXY_TYPE_H_
#define WEBPROXY_PROXY_TYPE_H_

#include <string>

#include "webproxy/proxy_info.h"

namespace webproxy {

// A proxy type either takes part for every URL (enabled) or for none. For each
// URL it has not cached, a provider asks isEnabled and, when it answers true,
// takes exactly one record from getProxyForUrl; a type cannot decline a single
// URL. A host implements this interface from this header alone and passes its
// types to the ProxyProvider constructor, which puts them ahead of the
// built-in ones; the library exports nothing for it.
//
// Providers share ownership of the types given to them, so a type lives as
// long as its last holder. A type given to providers used on several threads
// must bear concurrent calls of both operations.
class ProxyTypeIntf {
 public:
  virtual ~ProxyTypeIntf() = default;

  // The one proxy this type gives for `url`, by value; the provider copies it
  // into its cache. An exception passes out of getProxyListForUrl unchanged,
  // and the provider caches nothing for that URL.
  virtual ProxyInfo getProxyForUrl(const std::wstring& url) const = 0;
  // Whether this type takes part; never depends on a URL.
  virtual bool isEnabled() const = 0;
};

}  // namespace webproxy

#endif  // WEBPROXY_PROXY_TYPE_H_
