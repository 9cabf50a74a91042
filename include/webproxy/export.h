// SPDX-License-Identifier: MIT
// Export macro for the library's public classes and functions.
#ifndef WEBPROXY_EXPORT_H_
#define WEBPROXY_EXPORT_H_

// Default visibility, in the library and in its consumers alike, so that a host
// built with -fvisibility=hidden still links against the exported names.
#if defined(__GNUC__) || defined(__clang__)
#define WEBPROXY_API __attribute__((visibility("default")))
#else
#define WEBPROXY_API
#endif

#endif  // WEBPROXY_EXPORT_H_
