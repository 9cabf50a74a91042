// SPDX-License-Identifier: MIT
// Library-internal construction of ProxyInfo records.
#ifndef WEBPROXY_SRC_RECORD_PROXY_INFO_ACCESS_H_
#define WEBPROXY_SRC_RECORD_PROXY_INFO_ACCESS_H_

#include <string>
#include <utility>

#include "webproxy/proxy_info.h"

namespace webproxy::detail {

struct ProxyInfoAccess {
  // A record that takes over `host` without copying it.
  static ProxyInfo adopt(std::wstring&& host, int port) noexcept {
    return ProxyInfo(ProxyInfo::AdoptHost{}, std::move(host), port);
  }
};

}  // namespace webproxy::detail

#endif  // WEBPROXY_SRC_RECORD_PROXY_INFO_ACCESS_H_
