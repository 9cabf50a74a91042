// SPDX-License-Identifier: MIT
// Export macro of the system-configuration companion library.
#ifndef WEBPROXY_SYSTEM_EXPORT_H_
#define WEBPROXY_SYSTEM_EXPORT_H_

// Default visibility in the library and in its consumers alike, so that a host
// built with -fvisibility=hidden still links against the exported names.
// WEBPROXY_SYSTEM_LOCAL keeps a member of an exported class out of the library's interface.
#if defined(__GNUC__) || defined(__clang__)
#define WEBPROXY_SYSTEM_API __attribute__((visibility("default")))
#define WEBPROXY_SYSTEM_LOCAL __attribute__((visibility("hidden")))
#else
#define WEBPROXY_SYSTEM_API
#define WEBPROXY_SYSTEM_LOCAL
#endif

#endif  // WEBPROXY_SYSTEM_EXPORT_H_
