// SPDX-License-Identifier: MIT
// libcurl is loaded at the first fetch over the network, not for local and data: scripts.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "config/local_http_server.h"
#include "config/script_fetcher.h"

namespace webproxy::system::detail {
namespace {

bool curlLoaded() {
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (library != nullptr) dlclose(library);
  return library != nullptr;
}

// One test in its own process: nothing else may have fetched before it.
TEST(LazyCurlTest, LoadedOnlyForTheNetwork) {
  ASSERT_FALSE(curlLoaded());
  const testing::LocalHttpServer server;
  server.serve("lazy.pac", "function FindProxyForURL(u, h) { return 'DIRECT'; }\n");
  const FetchResult local = fetchScript("file://" + server.root() + "/lazy.pac");
  EXPECT_TRUE(local.ok) << local.error;
  const FetchResult missing = fetchScript("file://" + server.root() + "/missing.pac");
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(fetchScript("data:,function%20FindProxyForURL(){return%20'DIRECT'}").ok);
  EXPECT_FALSE(curlLoaded());
  const FetchResult remote = fetchScript(server.url("/lazy.pac"));
  EXPECT_TRUE(remote.ok) << remote.error;
  EXPECT_EQ(remote.text, local.text);
  EXPECT_TRUE(curlLoaded());
}

}  // namespace
}  // namespace webproxy::system::detail
