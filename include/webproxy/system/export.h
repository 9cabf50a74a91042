// SPDX-License-Identifier: MIT
// Export macro of the system-configuration companion library.
#ifndef WEBPROXY_SYSTEM_EXPORT_H_
#define WEBPROXY_SYSTEM_EXPORT_H_

// Default visibility in the library and in its consumers alike, so that a host
// built with -fvisibility=hidden still links against the exported names.
#if defined(__GNUC__) || defined(__clang__)
#define WEBPROXY_SYSTEM_API __attribute__((visibility("default")))
#else
#define WEBPROXY_SYSTEM_API
#endif

#endif  // WEBPROXY_SYSTEM_EXPORT_H_
