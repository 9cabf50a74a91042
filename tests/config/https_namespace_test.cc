// SPDX-License-Identifier: MIT
// HTTPS script fetching for real, inside the namespaces in_namespace.sh sets up (run only through
// it): a throwaway CA, trusted as a machine trusts one, through the CA bundle libcurl reads.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/local_http_server.h"
#include "config/script_fetcher.h"

namespace webproxy::system::detail {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

constexpr const char* kScript = "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes, in `dir`, a CA (ca.crt) and a certificate it signs for pac.corp.example, which
// in_namespace.sh's /etc/hosts puts on 127.0.0.1, in server.pem with its key as pac_server.py
// --tls takes it. Returns openssl's messages on failure, nothing on success.
std::string makeCertificates(const std::string& dir) {
  std::ofstream(dir + "/server.ext") << "subjectAltName=DNS:pac.corp.example\n"
                                        "basicConstraints=CA:FALSE\n"
                                        "extendedKeyUsage=serverAuth\n";
  const std::string openssl = QVWEBPROXY_TEST_OPENSSL;
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  const std::string command =
      "cd '" + dir + "' && (" + openssl + " req -x509" + key +
      " -days 1 -subj '/CN=qvwebproxy test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.crt && " +
      openssl + " req -new" + key +
      " -subj /CN=pac.corp.example -keyout server.key -out server.csr && " + openssl +
      " x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1"
      " -extfile server.ext -out server.crt && cat server.key server.crt >server.pem)"
      " >openssl.log 2>&1";
  if (std::system(command.c_str()) == 0) return {};
  const std::string log = readFile(dir + "/openssl.log");
  return log.empty() ? "openssl failed" : log;
}

// The system's CA bundle with the test CA added (as a machine's administrator adds one),
// bind-mounted over the file libcurl reads while this lives. The mount namespace is the test's
// own, so the machine's bundle is untouched.
class TrustedTestCa {
 public:
  TrustedTestCa(const std::string& dir, std::string& error) {
    const char* cainfo = curl_version_info(CURLVERSION_NOW)->cainfo;
    if (cainfo == nullptr) {
      error = "libcurl has no CA bundle path built in";
      return;
    }
    if (!std::filesystem::is_regular_file(cainfo)) {
      error = std::string(cainfo) + ", libcurl's CA bundle, is missing (Debian: ca-certificates)";
      return;
    }
    const std::string bundle = dir + "/ca-bundle.crt";
    std::ofstream(bundle, std::ios::binary) << readFile(cainfo) << "\n"
                                            << readFile(dir + "/ca.crt");
    if (mount(bundle.c_str(), cainfo, nullptr, MS_BIND, nullptr) != 0) {
      error = "cannot bind-mount over " + std::string(cainfo) + ": " + std::strerror(errno);
      return;
    }
    target_ = cainfo;
  }
  ~TrustedTestCa() {
    if (!target_.empty()) umount(target_.c_str());
  }
  TrustedTestCa(const TrustedTestCa&) = delete;
  TrustedTestCa& operator=(const TrustedTestCa&) = delete;

 private:
  std::string target_;
};

class HttpsNamespaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("QVWEBPROXY_WPAD_ROOT") == nullptr) return;
    char pattern[] = "/tmp/webproxy-ca-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      setupError_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    setupError_ = makeCertificates(dir_);
    if (!setupError_.empty()) return;
    try {
      server_ = std::make_unique<testing::LocalHttpServer>(dir_ + "/server.pem");
      server_->serve("proxy.pac", kScript);
    } catch (const std::exception& e) {
      setupError_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (std::getenv("QVWEBPROXY_WPAD_ROOT") == nullptr)
      GTEST_SKIP() << "not inside in_namespace.sh";
    ASSERT_EQ(setupError_, "");
  }

  static std::string url(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + std::to_string(server_->port()) + path;
  }

  static std::string dir_, setupError_;
  static std::unique_ptr<testing::LocalHttpServer> server_;
};
std::string HttpsNamespaceTest::dir_, HttpsNamespaceTest::setupError_;
std::unique_ptr<testing::LocalHttpServer> HttpsNamespaceTest::server_;

TEST_F(HttpsNamespaceTest, TrustsTheCaOnlyOnceTheSystemBundleHoldsIt) {
  const std::string script = url("pac.corp.example", "/proxy.pac");
  const FetchResult before = fetchScript(script);
  EXPECT_FALSE(before.ok);
  EXPECT_THAT(before.error, AllOf(HasSubstr(script), HasSubstr("certificate")));

  std::string error;
  const TrustedTestCa trusted(dir_, error);
  ASSERT_EQ(error, "");
  const FetchResult after = fetchScript(script);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.text, kScript);
}

TEST_F(HttpsNamespaceTest, ChecksTheNameWithTheCaTrusted) {
  std::string error;
  const TrustedTestCa trusted(dir_, error);
  ASSERT_EQ(error, "");
  struct Case {
    const char* host;
    const char* path;
    const char* cause;  // nullptr: the script comes
  };
  const Case kCases[] = {
      {"pac.corp.example", "/redirect/2/proxy.pac", nullptr},  // https: to https:
      // Also on 127.0.0.1, but the certificate is not for it.
      {"wpad.corp.example", "/proxy.pac", "subject name"},
      {"127.0.0.1", "/proxy.pac", "subject name"},
  };
  for (const Case& c : kCases) {
    const std::string script = url(c.host, c.path);
    SCOPED_TRACE(script);
    const FetchResult result = fetchScript(script);
    if (c.cause == nullptr) {
      EXPECT_TRUE(result.ok) << result.error;
      EXPECT_EQ(result.text, kScript);
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_THAT(result.error, AllOf(HasSubstr(script), HasSubstr(c.cause)));
      EXPECT_EQ(result.text, "");
    }
  }
}

}  // namespace
}  // namespace webproxy::system::detail
