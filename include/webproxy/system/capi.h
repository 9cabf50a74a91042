/* SPDX-License-Identifier: MIT */
/* The C interface of libqvwebproxy-system: this machine's proxies for a URL, as proxy URLs. */
#ifndef WEBPROXY_SYSTEM_CAPI_H_
#define WEBPROXY_SYSTEM_CAPI_H_

/* Default visibility in the library and in its hosts alike (see export.h, for C++ only). */
#if defined(__GNUC__) || defined(__clang__)
#define WEBPROXY_SYSTEM_C_API __attribute__((visibility("default")))
#else
#define WEBPROXY_SYSTEM_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* C names and a C typedef, also when compiled as C++. */
/* NOLINTBEGIN(modernize-use-using,readability-identifier-naming) */

/* A handle on this machine's proxy configuration (environment, GNOME, KDE, PAC scripts and
   auto-detection), read as webproxy::system::SystemProxies::create() reads it, and live as
   that source is. Every function may be called from any thread at once, on one handle or on
   several; no function lets an exception out. */
typedef struct qvwebproxy_system qvwebproxy_system;

/* A new handle; free it with qvwebproxy_system_free. NULL only when out of memory. */
WEBPROXY_SYSTEM_C_API qvwebproxy_system* qvwebproxy_system_new(void);

/* The proxies to try for `url` (UTF-8), in order, as a NULL-terminated array of proxy URLs:
   "http://HOST:PORT", "https://HOST:PORT", "socks4://", "socks4a://", "socks5://",
   "socks5h://" and "direct://" (go to the origin itself); IPv6 hosts in brackets, no
   trailing "/", and the configured credentials percent-encoded as "user:password@" before
   the host, so that each URL may go straight into libcurl's CURLOPT_PROXY (keep them out of
   logs). Never empty: "direct://" alone when nothing applies, and also for a NULL `url`, a
   `url` that is not valid UTF-8 or cannot be parsed, and a NULL `self`. NULL only when out of
   memory. Free the array with qvwebproxy_system_free_proxies. */
WEBPROXY_SYSTEM_C_API char** qvwebproxy_system_get_proxies(qvwebproxy_system* self,
                                                           const char* url);

/* Frees an array from qvwebproxy_system_get_proxies and its strings; NULL is allowed. */
WEBPROXY_SYSTEM_C_API void qvwebproxy_system_free_proxies(char** proxies);

/* Frees a handle; NULL is allowed. Arrays it gave stay valid until freed themselves. */
WEBPROXY_SYSTEM_C_API void qvwebproxy_system_free(qvwebproxy_system* self);

/* NOLINTEND(modernize-use-using,readability-identifier-naming) */

#ifdef __cplusplus
}
#endif

#endif /* WEBPROXY_SYSTEM_CAPI_H_ */
