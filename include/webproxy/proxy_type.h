// webproxy::ProxyTypeIntf: one way of finding the proxy for a URL.
#ifndef WEBPROXY_PROXY_TYPE_H_
#define WEBPROXY_PROXY_TYPE_H_

#include <string>

#include "webproxy/proxy_info.h"

namespace webproxy {

// A proxy type either takes part for every URL (enabled) or for none. A
// provider asks isEnabled and, when it answers true, takes exactly one record
// from getProxyForUrl. A host implements this interface from this header alone
// and may put its types ahead of the built-in ones; the library exports nothing
// for it.
class ProxyTypeIntf {
 public:
  virtual ~ProxyTypeIntf() = default;

  // The one proxy this type gives for `url`, by value.
  virtual ProxyInfo getProxyForUrl(const std::wstring& url) const = 0;
  // Whether this type takes part; never depends on a URL.
  virtual bool isEnabled() const = 0;
};

}  // namespace webproxy

#endif  // WEBPROXY_PROXY_TYPE_H_
