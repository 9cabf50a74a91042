// SPDX-License-Identifier: MIT
// Auto-detection's host names and domain; the detection itself runs in wpad_namespace_test.cc.
#include "config/wpad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace webproxy::system::detail {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Checks the steps that come before any script is fetched: wpadCandidates turns a domain into the
// URLs to try, machineDomain finds the domain from the host name or a resolv.conf, and
// detectScript refuses a domain that yields no URL. Host name, file path and domain are set
// through WpadOptions, so the tests can steer each source separately.
TEST(WpadCandidates, DevolveToTwoLabelsAndNeverToAPublicSuffix) {
  struct Case {
    const char* domain;
    std::vector<std::string> hosts;
  };
  // Labels are dropped from the left while the rest is still more than a public suffix:
  // corp.example.co.uk gives itself and example.co.uk, then stops before co.uk. A malformed name
  // gives no host at all, not a repaired one.
  const Case kCases[] = {
      {"a.corp.example.com",
       {"wpad.a.corp.example.com", "wpad.corp.example.com", "wpad.example.com"}},
      {"corp.example", {"wpad.corp.example"}},
      {"Corp.Example.", {"wpad.corp.example"}},  // lower case, no final dot
      {"corp.example.co.uk", {"wpad.corp.example.co.uk", "wpad.example.co.uk"}},
      {"user.github.io", {"wpad.user.github.io"}},  // github.io is a public suffix
      {"co.uk", {}},
      {"com", {}},
      {"example", {}},
      {"", {}},
      {"a..example", {}},
      {".example.com", {}},
      {"under_score.example", {}},
      {"b\xC3\xBCro.example", {}},  // would need IDNA
      {"corp.example/x", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.domain);
    std::vector<std::string> urls;
    for (const std::string& host : c.hosts) urls.push_back("http://" + host + "/wpad.dat");
    // The match includes order, from the most specific host to the least.
    EXPECT_THAT(wpadCandidates(c.domain), ElementsAreArray(urls));
  }
}

TEST(MachineDomain, IsTheHostNamesDomain) {
  WpadOptions options;
  // A path that does not exist leaves the host name as the only source, so the search list of the
  // machine running the test cannot leak in.
  options.resolvConf = "/nonexistent";
  options.hostName = "Host.Corp.Example";
  EXPECT_EQ(machineDomain(options, std::chrono::milliseconds(2000)), "corp.example");
  options.hostName = "host.bad_domain.example";
  EXPECT_EQ(machineDomain(options, std::chrono::milliseconds(2000)), "");
  options.hostName = "host.localdomain";  // one label: the search list is read instead
  EXPECT_EQ(machineDomain(options, std::chrono::milliseconds(2000)), "");
}

// A host name without a domain, whose canonical name (from /etc/hosts) has none either: the
// domain comes from resolv.conf.
TEST(MachineDomain, FallsBackToTheResolverSearchList) {
  struct Case {
    const char* resolvConf;
    const char* domain;
  };
  const Case kCases[] = {
      {"nameserver 127.0.0.1\nsearch corp.example other.example\n", "corp.example"},
      {"domain first.example\nsearch Second.Example.\n", "second.example"},  // the last wins
      {"search first.example\ndomain second.example\n", "second.example"},
      {"# search commented.example\nnameserver 127.0.0.1\n", ""},
      {"search\n", ""},
      {"", ""},
  };
  // An array and not a pointer to a literal, because mkstemp writes the chosen name into it.
  char pattern[] = "/tmp/webproxy-resolv-XXXXXX";
  const int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.resolvConf);
    // The temporary stream closes at the end of this statement, so the text is on file before
    // machineDomain reads it. Truncation removes the previous row.
    std::ofstream(pattern, std::ios::trunc) << c.resolvConf;
    WpadOptions options;
    options.hostName = "localhost";
    options.resolvConf = pattern;
    EXPECT_EQ(machineDomain(options, std::chrono::milliseconds(2000)), c.domain);
  }
  unlink(pattern);
}

TEST(DetectScript, NeedsADomainWithAHostToTry) {
  WpadOptions options;
  // A well-formed domain that is itself a public suffix has no candidates. The later value is not
  // a domain at all and must get a different message.
  options.domain = "co.uk";
  WpadResult result = detectScript(options);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.error, HasSubstr("the domain co.uk gives no wpad host to try"));
  options.domain = "not a domain";
  result = detectScript(options);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.error, HasSubstr("\"not a domain\" is no DNS domain"));
  EXPECT_THAT(result.text, IsEmpty());
}

}  // namespace
}  // namespace webproxy::system::detail
