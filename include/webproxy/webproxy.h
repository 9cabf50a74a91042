// SPDX-License-Identifier: MIT
// The whole public interface of the library.
#ifndef WEBPROXY_WEBPROXY_H_
#define WEBPROXY_WEBPROXY_H_

#include "webproxy/export.h"
#include "webproxy/proxy_info.h"
#include "webproxy/proxy_list.h"
#include "webproxy/proxy_provider.h"
#include "webproxy/proxy_type.h"
#include "webproxy/proxy_types.h"
#include "webproxy/system_proxies.h"
#include "webproxy/version.h"

#endif  // WEBPROXY_WEBPROXY_H_
