// SPDX-License-Identifier: MIT
// Auto-detection for real, inside the namespaces in_namespace.sh sets up (run only through it).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/script_resolver.h"
#include "config/wpad.h"

namespace webproxy::system::detail {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// Runs detectScript and ScriptResolver against real name lookups and HTTP requests, with the
// fixture supplying the scripts. SetUp writes one wpad.dat per host under the server's root and
// sets a bare host name, and tests then change the host name, the domain or a script. The host
// name and the files are state shared by the tests, so SetUp writes them afresh and TearDown puts
// the name back.
class WpadNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* directory = std::getenv("QVWEBPROXY_WPAD_ROOT");
    if (directory == nullptr) GTEST_SKIP() << "not inside in_namespace.sh";
    root = directory;
    for (const char* host : {"wpad.corp.example", "wpad.fqdn.example", "wpad.canon.example"}) {
      mkdir((root + "/" + host).c_str(), 0755);
      // The script is just a comment naming its host, so the fetched text shows which host served
      // it.
      std::ofstream(root + "/" + host + "/wpad.dat") << "// " << host << "\n";
    }
    ASSERT_EQ(sethostname("testhost", 8), 0);
  }
  void TearDown() override {
    // An empty root means SetUp skipped, and TearDown still runs then. Without this check it would
    // try to rename the machine itself.
    if (!root.empty()) sethostname("testhost", 8);
  }

  std::string root;
};

TEST_F(WpadNamespaceTest, DevolvesTheSearchDomainUntilAHostAnswers) {
  const WpadResult result = detectScript({});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.url, "http://wpad.corp.example/wpad.dat");
  EXPECT_EQ(result.text, "// wpad.corp.example\n");
}

TEST_F(WpadNamespaceTest, TakesTheDomainOfTheHostNameFirst) {
  ASSERT_EQ(sethostname("box.fqdn.example", 16), 0);
  WpadResult result = detectScript({});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.url, "http://wpad.fqdn.example/wpad.dat");
  // A bare host name is qualified by its canonical name (here from /etc/hosts).
  ASSERT_EQ(sethostname("box", 3), 0);
  result = detectScript({});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.url, "http://wpad.canon.example/wpad.dat");
}

TEST_F(WpadNamespaceTest, ReportsEveryHostTried) {
  WpadOptions options;
  // Dropping the first label leaves none.example, whose two labels end the search, so two URLs
  // must appear in the error.
  options.domain = "x.none.example";
  const WpadResult result = detectScript(options);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.error, AllOf(HasSubstr("no script for the domain x.none.example"),
                                  HasSubstr("http://wpad.x.none.example/wpad.dat"),
                                  HasSubstr("http://wpad.none.example/wpad.dat")));
}

TEST_F(WpadNamespaceTest, EndsAtItsTimeLimit) {
  // wpad.slow.example is 127.0.0.3: a socket there takes connections and never answers.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(80);
  inet_pton(AF_INET, "127.0.0.3", &address.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections from the backlog without any accept call. The client
  // therefore connects, sends its request and waits until its own limit ends the attempt.
  ASSERT_EQ(listen(listener, 4), 0);
  WpadOptions options;
  options.domain = "slow.example";
  options.timeout = std::chrono::milliseconds(500);
  const WpadResult result = detectScript(options);
  close(listener);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.error, HasSubstr("http://wpad.slow.example/wpad.dat: not done within"));
}

// Reads the server's request count as decimal text, or -1 when the fetch fails. Callers compare
// two readings, since earlier tests may have raised the count.
int wpadRequests() {
  const FetchResult hits = fetchScript("http://127.0.0.1/_hits/wpad.dat");
  return hits.ok ? std::stoi(hits.text) : -1;
}

TEST_F(WpadNamespaceTest, TheResolverDetectsOnceAtTheFirstLookup) {
  // Replaces the comment-only script from SetUp with one that can be evaluated.
  std::ofstream(root + "/wpad.corp.example/wpad.dat")
      << "function FindProxyForURL(url, host) { return 'PROXY corp-proxy.example:3128'; }\n";
  std::vector<std::string> reports;
  const ScriptResolver resolver("", webproxy::pac::Options{},
                                [&](const std::string& message) { reports.push_back(message); });
  // Read after the resolver is built, so a fetch in its constructor would not be counted and the
  // difference below would be 0 instead of 1.
  const int before = wpadRequests();
  for (const char* url : {"http://a.example/", "https://b.example/"}) {
    const ScriptAnswer answer = resolver.resolve(url);
    ASSERT_TRUE(answer.ok) << answer.error;
    ASSERT_EQ(answer.items.size(), 1u);
    EXPECT_EQ(answer.items[0].host, "corp-proxy.example");
  }
  EXPECT_EQ(wpadRequests() - before, 1);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace webproxy::system::detail
