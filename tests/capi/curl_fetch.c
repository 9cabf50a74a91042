/* SPDX-License-Identifier: MIT */
/* A C client of the C interface: fetches URL with libcurl through the first proxy it gives
   (CURLOPT_PROXY takes the proxy URL as it is, credentials included) and writes the body to
   standard output. Usage: curl_fetch URL. Exit status: 0 fetched with HTTP 200, 1 otherwise,
   2 usage or memory. */
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>
#include <webproxy/system/capi.h>

int main(int argc, char** argv) {
  qvwebproxy_system* system;
  char** proxies;
  CURL* curl;
  CURLcode code;
  long status = 0;
  int result = 1;
  if (argc != 2) {
    fputs("usage: curl_fetch URL\n", stderr);
    return 2;
  }
  system = qvwebproxy_system_new();
  proxies = qvwebproxy_system_get_proxies(system, argv[1]);
  curl = curl_easy_init();
  if (system == NULL || proxies == NULL || curl == NULL) {
    fputs("curl_fetch: out of memory\n", stderr);
    return 2;
  }
  /* Always set: the empty string keeps libcurl from reading the proxy variables itself, so
     that the route is the one the library chose. */
  curl_easy_setopt(curl, CURLOPT_PROXY, strcmp(proxies[0], "direct://") == 0 ? "" : proxies[0]);
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    fprintf(stderr, "curl_fetch: %s\n", curl_easy_strerror(code));
  } else if (status != 200) {
    fprintf(stderr, "curl_fetch: HTTP %ld\n", status);
  } else {
    result = 0;
  }
  curl_easy_cleanup(curl);
  qvwebproxy_system_free_proxies(proxies);
  qvwebproxy_system_free(system);
  return result;
}
