// SPDX-License-Identifier: MIT
// Tests of the URL reader both companions share: what a script sees of a URL through a real
// engine, and the names the script's DNS functions hand to the resolver.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "pac/pac_test.h"

namespace webproxy {
namespace {

using pac::testing::answerOf;
using pac::testing::mustLoad;
using pac::testing::quickOptions;

TEST(ScriptUrl, SeenThroughTheEngine) {
  struct Case {
    const char* url;
    const char* seen;  // url + " " + host
  } const kCases[] = {
      {"http://u:p@Example.COM:8080/a?b#c", "http://example.com:8080/a?b example.com"},
      {"http://a.example/#token=secret", "http://a.example/ a.example"},
      {"http://Bücher.ch/regal", "http://xn--bcher-kva.ch/regal xn--bcher-kva.ch"},
      {"http://127.1:3128/", "http://127.0.0.1:3128/ 127.0.0.1"},
      {"http://%6C%6Fcalhost/x", "http://localhost/x localhost"},
      {"http://evil.example\\@localhost/", "http://evil.example/@localhost/ evil.example"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(answerOf("url + ' ' + host", c.url), c.seen);
  }
}

// Answers one name and records every name it is asked for.
class RecordingResolver : public pac::ResolverIntf {
 public:
  std::vector<std::string> resolve(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back(host);
    if (host == "xn--bcher-kva.ch") {
      return {"192.0.2.7"};
    }
    return {};
  }
  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

TEST(ScriptDns, AsksForNamesInAsciiForm) {
  auto resolver = std::make_shared<RecordingResolver>();
  pac::Options options = quickOptions();
  options.resolver = resolver;
  auto engine = mustLoad(
      "function FindProxyForURL(url, host) {"
      "  return [dnsResolve('bücher.ch'), dnsResolve('BÜCHER.CH'),"
      "          isInNet('Bücher.ch', '192.0.2.0', '255.255.255.0'),"
      "          isResolvable('ab\\u0080c.example'), dnsResolve('\\u00fc' + 'a'.repeat(70)),"
      "          dnsResolveEx('bücher.ch')].join(' ');"
      "}",
      options);
  ASSERT_NE(engine, nullptr);
  pac::Evaluation evaluation = engine->evaluate("http://a.example/");
  ASSERT_TRUE(evaluation.ok()) << evaluation.error;
  // Both spellings are one name, asked once and then cached; names without an ASCII form (a C1
  // control, a label longer than 63 bytes once encoded) are unknown without a question.
  EXPECT_EQ(evaluation.answer, "192.0.2.7 192.0.2.7 true false  192.0.2.7");
  EXPECT_EQ(resolver->asked(), std::vector<std::string>{"xn--bcher-kva.ch"});
}

}  // namespace
}  // namespace webproxy
