/* SPDX-License-Identifier: MIT */
/* A C89 host program built against an installed libqvwebproxy-system through its C interface:
   an environment of its own (set before the first handle reads it), proxy URLs with their
   credentials, the direct answers. Exits 0 when every answer is the expected one. */
#define _POSIX_C_SOURCE 200112L /* setenv and unsetenv, beyond C89 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webproxy/system/capi.h>

static int failures = 0;

/* Checks that `url` is answered with `want` alone. */
static void expect(qvwebproxy_system* self, const char* url, const char* want) {
  char** proxies = qvwebproxy_system_get_proxies(self, url);
  const char* shown = url != NULL ? url : "(null)";
  if (proxies == NULL) {
    fprintf(stderr, "c consumer: no answer for %s\n", shown);
    ++failures;
    return;
  }
  if (proxies[0] == NULL || strcmp(proxies[0], want) != 0 || proxies[1] != NULL) {
    fprintf(stderr, "c consumer: %s is answered %s, not %s alone\n", shown,
            proxies[0] != NULL ? proxies[0] : "(nothing)", want);
    ++failures;
  }
  qvwebproxy_system_free_proxies(proxies);
}

int main(void) {
  qvwebproxy_system* self;
  static const char* const unset[] = {
      "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
      "KDE_FULL_SESSION",    "all_proxy",       "ALL_PROXY",
      "auto_proxy",          "AUTO_PROXY"};
  size_t i;
  for (i = 0; i < sizeof unset / sizeof unset[0]; ++i) {
    unsetenv(unset[i]);
  }
  setenv("http_proxy", "http://us%3Aer:p%40ss@proxy.example:3128", 1);
  setenv("https_proxy", "socks5h://[2001:db8::1]:1080", 1);
  setenv("no_proxy", "intranet.example", 1);

  self = qvwebproxy_system_new();
  if (self == NULL) {
    fputs("c consumer: no handle\n", stderr);
    return 1;
  }
  expect(self, "http://www.example.com/", "http://us%3Aer:p%40ss@proxy.example:3128");
  expect(self, "https://www.example.com/", "socks5h://[2001:db8::1]:1080");
  expect(self, "http://www.intranet.example/", "direct://");
  expect(self, "http://localhost/", "direct://");
  expect(self, NULL, "direct://");
  expect(self, "http://\xff.example/", "direct://");
  expect(self, "not a URL", "direct://");
  expect(NULL, "http://www.example.com/", "direct://");
  qvwebproxy_system_free(self);
  qvwebproxy_system_free(NULL);
  qvwebproxy_system_free_proxies(NULL);

  if (failures != 0) {
    return 1;
  }
  puts("c consumer: the C interface of libqvwebproxy-system works");
  return 0;
}
