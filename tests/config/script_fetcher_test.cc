// SPDX-License-Identifier: MIT
// Script fetching against a real HTTP server on loopback, files and data: URLs.
#include "config/script_fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/local_http_server.h"

namespace webproxy::system::detail {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kScript = "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";

class ScriptFetcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::LocalHttpServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { server_->serve("proxy.pac", kScript); }

  static std::unique_ptr<testing::LocalHttpServer> server_;
};
std::unique_ptr<testing::LocalHttpServer> ScriptFetcherTest::server_;

TEST_F(ScriptFetcherTest, HttpFailuresNameTheirCause) {
  struct Case {
    const char* path;
    const char* cause;
  };
  const Case kCases[] = {
      {"/missing.pac", "HTTP status 404, not 2xx"},
      {"/status/500", "HTTP status 500, not 2xx"},
      {"/status/302", "HTTP status 302, not 2xx"},  // a redirect without a Location
      {"/loop", "more than 5 redirects"},
      {"/redirect/6/proxy.pac", "more than 5 redirects"},
      {"/huge", "larger than 1048576 bytes"},
      {"/huge-stream", "larger than 1048576 bytes"},
      {"/to-file", "Unsupported protocol"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const FetchResult result = fetchScript(server_->url(c.path));
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.error, AllOf(HasSubstr(server_->url(c.path)), HasSubstr(c.cause)));
    EXPECT_EQ(result.text, "");
  }
}

TEST_F(ScriptFetcherTest, FollowsUpToFiveRedirects) {
  const FetchResult result = fetchScript(server_->url("/redirect/5/proxy.pac"));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.text, kScript);
  EXPECT_EQ(server_->hits("/proxy.pac"), 1);
}

TEST_F(ScriptFetcherTest, StopsASlowServerAtTheTimeLimit) {
  FetchLimits limits;
  limits.timeout = std::chrono::milliseconds(300);
  const FetchResult result = fetchScript(server_->url("/slow"), limits);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.error, HasSubstr("not done within 300 ms"));
}

TEST_F(ScriptFetcherTest, SmallerLimitsHold) {
  FetchLimits limits;
  limits.maxBytes = 10;
  limits.maxRedirects = 1;
  EXPECT_THAT(fetchScript(server_->url("/proxy.pac"), limits).error, HasSubstr("larger than 10"));
  EXPECT_THAT(fetchScript(server_->url("/redirect/2/proxy.pac"), limits).error,
              HasSubstr("more than 1 redirects"));
}

TEST_F(ScriptFetcherTest, NeverGoesThroughTheEnvironmentsProxy) {
  // A proxy that refuses every connection: a fetch through it would fail.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) setenv(name, "http://127.0.0.1:1", 1);
  const FetchResult result = fetchScript(server_->url("/proxy.pac"));
  for (const char* name : names) unsetenv(name);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.text, kScript);
}

TEST_F(ScriptFetcherTest, MessagesLeaveOutCredentials) {
  const std::string url =
      "http://user:s3cret@127.0.0.1:" + std::to_string(server_->port()) + "/missing.pac";
  const FetchResult result = fetchScript(url);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.error, AllOf(HasSubstr(server_->url("/missing.pac")), Not(HasSubstr("s3cret")),
                                  Not(HasSubstr("user"))));
}

TEST_F(ScriptFetcherTest, ReadsTextAsUtf8) {
  server_->serve("latin1.pac", "// caf\xE9\n");
  server_->serve("bom.pac", "\xEF\xBB\xBF// caf\xC3\xA9\n");
  EXPECT_EQ(fetchScript(server_->url("/latin1.pac")).text, "// caf\xC3\xA9\n");
  EXPECT_EQ(fetchScript(server_->url("/bom.pac")).text, "// caf\xC3\xA9\n");
}

TEST_F(ScriptFetcherTest, ReadsFiles) {
  const std::string path = server_->root() + "/proxy.pac";
  const FetchResult result = fetchScript("file://" + path);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.text, kScript);
  const FetchResult missing = fetchScript("file://" + path + ".missing");
  EXPECT_FALSE(missing.ok);
  EXPECT_THAT(missing.error, HasSubstr(path + ".missing"));
}

// A server whose certificate no authority signed: the script could come from anyone.
TEST(ScriptFetcher, RefusesAnUntrustedCertificate) {
  char directory[] = "/tmp/webproxy-tls-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string pem = std::string(directory) + "/server.pem";
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
      "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      pem + " -out " + pem + ".crt >/dev/null 2>&1 && cat " + pem + ".crt >> " + pem;
  if (std::system(command.c_str()) != 0) {
    std::filesystem::remove_all(directory);
    GTEST_SKIP() << "openssl cannot make a certificate here";
  }
  {
    const testing::LocalHttpServer server(pem);
    server.serve("proxy.pac", kScript);
    const FetchResult result = fetchScript(server.url("/proxy.pac"));
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.error, AllOf(HasSubstr(server.url("/proxy.pac")), HasSubstr("certificate")));
  }
  std::filesystem::remove_all(directory);
}

TEST(ScriptFetcher, RefusesOtherSchemesAndClosedPorts) {
  EXPECT_THAT(fetchScript("ftp://127.0.0.1/proxy.pac").error,
              HasSubstr("only file:, http:, https: and data: script URLs are fetched"));
  EXPECT_THAT(fetchScript("proxy.pac").error, HasSubstr("only file:"));
  // Port 1 on loopback: nothing listens there.
  const FetchResult refused = fetchScript("http://127.0.0.1:1/proxy.pac");
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.error, HasSubstr("http://127.0.0.1:1/proxy.pac"));
}

TEST(DataUrl, Decodes) {
  struct Case {
    const char* url;
    const char* body;
  };
  const Case kCases[] = {
      {"data:,return%20%22DIRECT%22", "return \"DIRECT\""},
      {"data:application/x-ns-proxy-autoconfig,a%2Cb,c", "a,b,c"},
      {"DATA:text/plain;charset=utf-8,%zz%4", "%zz%4"},  // stray percent signs stay
      {"data:;base64,RElSRUNU", "DIRECT"},
      {"data:text/javascript;BASE64,RElS%0ARUM", "DIREC"},  // white space and no padding
      {"data:text/javascript;base64,RElSRUM=", "DIREC"},
      {"data:;base64,RElSRUNU#fragment", "DIRECT"},
      {"data:text/javascript;base64x,RElS", "RElS"},  // not the base64 marker
      {"data:,", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    std::string body, error;
    ASSERT_TRUE(decodeDataUrl(c.url, 100, body, error)) << error;
    EXPECT_EQ(body, c.body);
    const FetchResult fetched = fetchScript(c.url);
    EXPECT_TRUE(fetched.ok);
    EXPECT_EQ(fetched.text, c.body);
  }
}

TEST(DataUrl, RefusesMalformedAndLarge) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case kCases[] = {
      {"data:text/plain", "without a comma"},
      {"data:;base64,RElSR", "malformed base64"},     // one digit too many
      {"data:;base64,RE=lS", "malformed base64"},     // padding in the middle
      {"data:;base64,RE*S", "malformed base64"},      // not a base64 digit
      {"data:,0123456789x", "larger than 10 bytes"},  // the decoded size counts
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    std::string body = "unchanged", error;
    EXPECT_FALSE(decodeDataUrl(c.url, 10, body, error));
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_EQ(body, "unchanged");
  }
  std::string body, error;
  EXPECT_TRUE(decodeDataUrl("data:,%30%31%32%33%34%35%36%37%38%39", 10, body, error)) << error;
}

}  // namespace
}  // namespace webproxy::system::detail
