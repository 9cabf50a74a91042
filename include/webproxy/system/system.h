// SPDX-License-Identifier: MIT
// Umbrella header of libqvwebproxy-system: a settings source over this machine's
// proxy configuration and a provider over it.
#ifndef WEBPROXY_SYSTEM_SYSTEM_H_
#define WEBPROXY_SYSTEM_SYSTEM_H_

#include "webproxy/system/export.h"
#include "webproxy/system/proxy_url.h"
#include "webproxy/system/system_proxies.h"

#endif  // WEBPROXY_SYSTEM_SYSTEM_H_
