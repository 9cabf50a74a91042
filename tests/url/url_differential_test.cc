// SPDX-License-Identifier: MIT
// The URL reader's hosts against a browser-grade URL parser (Node's URL class, run as a separate
// process) over generated URLs: IPv4 in every form, internationalised and percent-encoded names,
// characters no host may hold. Where the two part, the reason is one of a few named ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace webproxy {
namespace {

// Deterministic across platforms: raw mt19937 output only, never a distribution.
class Dice {
 public:
  // The result lies in 0 to n - 1; n must not be zero, since it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine_()) % n; }
  bool chance(std::size_t inN) { return below(inN) == 0; }
  // Takes the array by reference so that N is deduced. Draws are close to uniform over positions,
  // so listing an item several times makes it more likely. The returned reference is valid as long
  // as the array is.
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  // The fixed seed gives each new Dice the same sequence, so a failing URL turns up again on the
  // next run.
  std::mt19937 engine_{20261231};
};

// One dotted part of an IPv4 host. The size limit is drawn first, with 256 listed three times to
// favour byte-sized values; then the notation is drawn, with two faces of six for plain decimal.
// The leading zero of case 0 goes before decimal digits: 10 becomes 010, which reads as octal 8,
// and 8 becomes 08, which is no octal number.
std::string ipv4Part(Dice& dice) {
  const std::uint64_t limits[] = {10, 256, 256, 256, 65536, 0x1000000, 0x100000000, 0x1000000000};
  const std::uint64_t value = dice.below(dice.pick(limits));
  char text[32];
  switch (dice.below(6)) {
    case 0:
      std::snprintf(text, sizeof text, "0%llo", static_cast<unsigned long long>(value));
      break;
    case 1:
      std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
      break;
    case 2:
      std::snprintf(text, sizeof text, "0X%llX", static_cast<unsigned long long>(value));
      break;
    case 3: {
      const char* odd[] = {"0x", "08", "09", "00", "0x0", "1a", "-1", ""};
      return dice.pick(odd);
    }
    default:
      std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  }
  return text;
}

std::string ipv4Host(Dice& dice) {
  std::string host;
  // One host in ten gets five parts, one more than an IPv4 address can have; the others get one to
  // four.
  const std::size_t parts = dice.chance(10) ? 5 : 1 + dice.below(4);
  for (std::size_t i = 0; i < parts; ++i) {
    host += (i ? "." : "") + ipv4Part(dice);
  }
  if (dice.chance(6)) {
    host += ".";
  }
  return host;
}

// Some characters of `text` percent-encoded, each whole (all bytes of its UTF-8 form or none).
std::string percentEncodeSome(Dice& dice, const std::string& text) {
  std::string out;
  bool encode = false;
  for (char c : text) {
    // A byte of the form 10xxxxxx continues a UTF-8 character and keeps the choice made at its
    // lead byte. For ü, bytes C3 BC, the draw happens at C3 and holds for BC.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) {
      encode = dice.chance(3);
    }
    if (encode) {
      char escape[4];
      std::snprintf(escape, sizeof escape, dice.chance(2) ? "%%%02X" : "%%%02x",
                    static_cast<unsigned char>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

std::string nameHost(Dice& dice) {
  const char* labels[] = {
      "example",
      "EXAMPLE",
      "Mixed",
      "a",
      "a_b",
      "a-b",
      "xn--bcher-kva",
      "xn--zz",
      "b\u00fccher",
      "B\u00dcCHER",
      "fa\u00df",
      "\u00df",
      "\u03c0\u03b1\u03c1\u03ac\u03b4\u03b5",
      "\u043f\u0440\u0438\u043c\u0435\u0440",
      "\u4f8b\u3048",
      "\uff45\uff58\uff41",
      "\uff21\uff22",
      "\uff11\uff12\uff17",
      "a\u00adb",
      "\u0131",
      "\u0130",
      "\ufb01le",
      "\u2121",
      "\u2460",
      "\u2603",
      "a\u200db",
      "e\u0301",
      "\u01c5",
      "\u0661\u0662",
      "\u05d0\u05d1",
      "a\u05d0",
      "under_score",
      "123",
      "0x1f",
      "caf\u00e9",
      "CAF\u00c9",
      "\u212a",
  };
  // Four draws in six give the plain dot; the others give the ideographic and full-width full
  // stops, which also separate labels.
  const char* separators[] = {".", ".", ".", ".", "\u3002", "\uff0e"};
  const char* forbidden[] = {" ", "<", "^", "|", "%", "%25", "%00", "%20", "*", "\"", "{", "~"};
  std::string host;
  const std::size_t count = 1 + dice.below(3);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) {
      host += dice.pick(separators);
    }
    host += dice.pick(labels);
    if (dice.chance(25)) {
      host += dice.pick(forbidden);
    }
  }
  // Runs over the finished host, so separators and forbidden characters can be encoded too. The
  // trailing dot is added afterwards and stays literal.
  if (dice.chance(4)) {
    host = percentEncodeSome(dice, host);
  }
  if (dice.chance(8)) {
    host += ".";
  }
  return host;
}

// Valid addresses in several spellings beside a zone, a doubled :: , an overlong group, a short
// embedded IPv4 part and an escape inside the brackets.
std::string ipv6Host(Dice& dice) {
  const char* hosts[] = {"::1",
                         "::",
                         "2001:DB8::1",
                         "2001:db8:0:0:1:0:0:1",
                         "fe80::1%25en0",
                         "::ffff:1.2.3.4",
                         "1:2:3:4:5:6:7:8",
                         "1::2::3",
                         "12345::",
                         "::1.2.3",
                         "v1.x",
                         "2001:db8::%31"};
  return "[" + std::string(dice.pick(hosts)) + "]";
}

// Starts from a fresh Dice, so both tests get the same 4000 URLs. Adding or reordering a draw
// anywhere in the generators shifts the URLs after it.
std::vector<std::string> corpus() {
  Dice dice;
  const char* schemes[] = {"http", "HTTPS", "ws", "wss", "ftp"};
  std::vector<std::string> urls;
  for (int i = 0; i < 4000; ++i) {
    std::string url = std::string(dice.pick(schemes)) + "://";
    if (dice.chance(8)) {
      // The password holds an @ itself, so the host begins after the last @, not the first.
      url += "user:pa@ss@";
    }
    // Kinds 0 to 3 are IPv4, 4 to 8 names and 9 IPv6: about 40, 50 and 10 percent.
    const std::size_t kind = dice.below(10);
    url += kind < 4 ? ipv4Host(dice) : kind < 9 ? nameHost(dice) : ipv6Host(dice);
    // Ports run up to 69999, so some exceed 65535 and make the URL invalid.
    if (dice.chance(5)) {
      url += ":" + std::to_string(dice.below(70000));
    }
    url += dice.chance(4) ? "\\path?q#f" : "/path";
    urls.push_back(std::move(url));
  }
  return urls;
}

std::string hex(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    char two[3];
    // Without the cast a negative char would be sign-extended: C3 would print as ffffffc3, and the
    // three-byte buffer would keep ff.
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    out += two;
  }
  return out;
}

// Node's hostnames for `urls`, "!" for an invalid URL.
std::vector<std::string> browserHosts(const std::vector<std::string>& urls) {
  // An array, not a literal, because mkstemp writes the chosen name over the X characters. The
  // descriptor is closed and the file reopened by name.
  char input[] = "/tmp/url-differential-XXXXXX";
  const int fd = mkstemp(input);
  EXPECT_GE(fd, 0);
  close(fd);
  {
    // The inner block ends the stream's life, which flushes and closes the file before the child
    // process reads it.
    std::ofstream file(input);
    for (const std::string& url : urls) {
      file << hex(url) << '\n';
    }
  }
  const std::string command =
      std::string("'") + NODE_TOOL + "' '" + WHATWG_HOSTS_SCRIPT + "' < '" + input + "'";
  std::vector<std::string> hosts;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::string line;
    // c is an int so that a byte of value 255 stays distinct from EOF. A line is stored at its
    // newline; text after the last newline is dropped.
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
      if (c == '\n') {
        hosts.push_back(line);
        line.clear();
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    EXPECT_EQ(pclose(pipe), 0);
  }
  std::remove(input);
  return hosts;
}

bool isAsciiText(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

// Gives at least one label, even for an empty host; "a." gives "a" and an empty label. Without a
// further dot the length wraps to a huge count, which substr clamps to the end. The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> labelsOf(std::string_view host) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) {
      return labels;
    }
    start = dot + 1;
  }
}

// A bare 0x counts as a number, since nothing after the prefix is a wrong digit, and so does 08.
// An empty label does not.
bool isNumber(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    label.remove_prefix(2);
    return label.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return !label.empty() && label.find_first_not_of("0123456789") == std::string_view::npos;
}

// Why the reader may part from the browser's reading of `url` (`theirs`, "!" when it refuses the
// URL), or null when it may not.
const char* knownDivergence(const std::string& url, const std::optional<url::Url>& ours,
                            const std::string& theirs) {
  // A URL that both refuse compares equal as "!" and does not get here, so this is one the browser
  // accepted: no excuse applies.
  if (!ours) {
    return nullptr;
  }
  if (ours->ip && ours->ip->v6) {
    if (theirs == "!") {
      // A zone: dropped here (fe80::1%25en0 is fe80::1), refused by browsers.
      return url.find('%', url.find('[')) < url.find(']') ? "IPv6 zone dropped" : nullptr;
    }
    // ::ffff:1.2.3.4 against ::ffff:102:304: the same address.
    const std::optional<url::IpAddress> address =
        theirs.size() > 2 ? url::parseIpLiteral(theirs.substr(1, theirs.size() - 2)) : std::nullopt;
    // Compares parsed addresses, not text, after taking the browser's brackets off. Text that does
    // not parse, or another address, stays a failure.
    return address && *address == *ours->ip ? "IPv6 spelling" : nullptr;
  }
  // IPv4 has no accepted difference: both sides must write the same dotted address.
  if (ours->ip) {
    return nullptr;
  }
  std::vector<std::string_view> labels = labelsOf(ours->host);
  // Drops the empty label a trailing dot leaves, so that back() is the last real one. The size
  // check keeps the list from becoming empty.
  if (labels.size() > 1 && labels.back().empty()) {
    labels.pop_back();
  }
  if (theirs == "!") {
    // The first matching reason wins: a name such as xn--zz.123 is counted here, not under
    // A-labels.
    if (isNumber(labels.back())) {
      return "a name ending in a number, refused by browsers";
    }
    for (std::string_view label : labels) {
      if (label.substr(0, 4) == "xn--") {
        return "an A-label taken as written, refused by browsers";
      }
    }
    return isAsciiText(ours->host) ? nullptr : "a label kept in UTF-8, refused by browsers";
  }
  // Mapped by browsers under UTS #46, kept in UTF-8 here: every other label must agree.
  if (isAsciiText(ours->host)) {
    return nullptr;
  }
  std::vector<std::string_view> mapped = labelsOf(theirs);
  if (mapped.size() > 1 && mapped.back().empty()) {
    mapped.pop_back();
  }
  if (mapped.size() != labels.size()) {
    return nullptr;
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // An ASCII label must match exactly, while a UTF-8 one must have become an A-label on the
    // browser's side. For ☃.net against xn--n3h.net both hold, so the difference is excused.
    if (isAsciiText(labels[i]) ? labels[i] != mapped[i] : mapped[i].substr(0, 4) != "xn--") {
      return nullptr;
    }
  }
  return "a label kept in UTF-8, mapped by browsers";
}

TEST(UrlDifferential, HostsAsABrowserGradeParserReadsThem) {
  const std::vector<std::string> urls = corpus();
  const std::vector<std::string> theirs = browserHosts(urls);
  // Results are paired by index, so a missing or extra line would misalign all that follow. This
  // also stops the test when the process could not be started.
  ASSERT_EQ(theirs.size(), urls.size());
  std::map<std::string, int> divergences;
  int agreed = 0;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::optional<url::Url> ours = url::parseUrl(urls[i]);
    std::string host = "!";
    if (ours) {
      // The reader stores IPv6 hosts without brackets, while the browser's hostname has them.
      host = ours->ip && ours->ip->v6 ? "[" + ours->host + "]" : ours->host;
    }
    if (host == theirs[i]) {
      ++agreed;
      continue;
    }
    if (const char* reason = knownDivergence(urls[i], ours, theirs[i])) {
      ++divergences[reason];
      continue;
    }
    ADD_FAILURE() << urls[i] << "\n  reader:  " << host << "\n  browser: " << theirs[i];
  }
  std::printf("%d of %zu alike;", agreed, urls.size());
  for (const auto& [reason, count] : divergences) {
    std::printf(" %s: %d;", reason.c_str(), count);
  }
  std::printf("\n");
}

// What a script is handed reads back as itself: its host is the one the rules see, and reading
// its url again changes nothing (no host that reads differently once rewritten).
TEST(UrlDifferential, ScriptUrlsReadBackAsThemselves) {
  for (const std::string& text : corpus()) {
    SCOPED_TRACE(text);
    const url::ScriptUrl seen = url::scriptUrl(text, true);
    const std::optional<url::Url> parsed = url::parseUrl(text);
    // A URL the reader refuses must reach the script with an empty host.
    EXPECT_EQ(seen.host, parsed ? parsed->host : "");
    const url::ScriptUrl again = url::scriptUrl(seen.url, true);
    EXPECT_EQ(again.url, seen.url);
    EXPECT_EQ(again.host, seen.host);
  }
}

}  // namespace
}  // namespace webproxy
