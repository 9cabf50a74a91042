// SPDX-License-Identifier: MIT
// The PAC functions against an independent PAC library (pacparser, through its C API) over
// generated hosts, patterns, addresses and date and time arguments. Every disagreement must fall
// under a known, explained difference, where our side is the one the PAC definitions give.
//
// pacparser resolves names for real, so every argument that reaches its DNS functions is an IP
// literal that the resolver parses without asking anyone; our side gets a resolver that knows no
// names. Its clock cannot be pinned: the date and time cases are generated around the moment of
// the run and keep clear of every boundary by a margin.
#include <gtest/gtest.h>
#include <pacparser.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "case_script.h"
#include "webproxy/pac/pac.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEBPROXY_PAC_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WEBPROXY_PAC_TEST_ASAN 1
#endif

#ifdef WEBPROXY_PAC_TEST_ASAN
// pacparser leaks a string in every pacparser_find_proxy call and the copy pacparser_setmyip
// keeps; those are its own.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" const char* __lsan_default_suppressions() { return "leak:libpacparser.so\n"; }
// pacparser's dnsResolveEx (and isResolvableEx, which calls it) copies its answer into a 1-byte
// allocation; AddressSanitizer stops the test there, so those cases stay out under it.
constexpr bool kPacparserExResolves = false;
#else
constexpr bool kPacparserExResolves = true;
#endif

namespace {

constexpr const char* kFails = "<fails>";
constexpr const char* kMyIp = "198.51.100.4";

// A generated expression and, when the two libraries may differ on it, why.
struct Case {
  std::string expression;
  const char* difference = nullptr;  // a known difference this case falls under, or null
};

std::string literal(const std::string& text) { return "\"" + text + "\""; }

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int percent) { return number(1, 100) <= percent; }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(number(0, static_cast<int>(items.size()) - 1))];
  }

  std::string label() {
    static const std::vector<std::string> kLabels = {"www",   "a",   "example", "com", "intranet",
                                                     "local", "x-y", "corp",    "b2",  "mail"};
    return pick(kLabels);
  }

  std::string hostName() {
    std::string host = label();
    const int levels = number(0, 3);
    for (int i = 0; i < levels; ++i) host += "." + label();
    if (chance(5)) host += ".";
    return host;
  }

  // Dotted quads, mostly canonical, sometimes with leading zeros (which both libraries' resolvers
  // would read without a query).
  std::string dottedQuad(int first = -1) {
    static const std::vector<int> kParts = {0, 1, 2, 10, 127, 128, 192, 168, 254, 255};
    std::string text;
    for (int i = 0; i < 4; ++i) {
      if (i != 0) text += ".";
      const int part = i == 0 && first >= 0 ? first : chance(70) ? pick(kParts) : number(0, 255);
      if (chance(3)) text += "0";
      text += std::to_string(part);
    }
    return text;
  }

  std::string mask() {
    if (chance(10)) return dottedQuad();  // non-contiguous, or anything
    const int bits = number(0, 32);
    const std::uint32_t value = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
           std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
  }

  std::string ipv6() {
    static const std::vector<std::string> kAddresses = {
        "2001:db8::1", "2001:db8::9", "2001:db8:1::1",        "2001:db9::1",
        "::1",         "fe80::1",     "2001:db8:0:0:0:0:0:1", "2001:0db8::1"};
    return pick(kAddresses);
  }

  std::mt19937& random() { return random_; }

 private:
  std::mt19937 random_;
};

bool hasLeadingZero(const std::string& quad) {
  for (std::size_t i = 0; i + 1 < quad.size(); ++i) {
    if (quad[i] == '0' && (i == 0 || quad[i - 1] == '.') && quad[i + 1] != '.') return true;
  }
  return false;
}

void hostCases(Generator& g, std::vector<Case>& cases) {
  for (int i = 0; i < 150; ++i) {
    const std::string host = g.chance(10) ? g.ipv6() : g.hostName();
    cases.push_back({"isPlainHostName(" + literal(host) + ")",
                     host.find(':') != std::string::npos
                         ? "isPlainHostName: an IPv6 literal is no plain name"
                         : nullptr});
    std::string domain = host.substr(host.find('.') == std::string::npos ? 0 : host.find('.'));
    if (g.chance(40)) domain = g.chance(50) ? "." + g.hostName() : g.hostName();
    cases.push_back({"dnsDomainIs(" + literal(host) + ", " + literal(domain) + ")"});
    cases.push_back({"dnsDomainLevels(" + literal(host) + ")"});

    std::string hostdom = g.hostName();
    std::string local = g.chance(50) ? hostdom.substr(0, hostdom.find('.')) : g.hostName();
    if (g.chance(20)) local = hostdom;
    if (g.chance(15)) local = hostdom.substr(0, hostdom.rfind('.'));
    const bool dottedPrefix = local != hostdom && local.find('.') != std::string::npos &&
                              hostdom.compare(0, local.size() + 1, local + ".") == 0;
    cases.push_back({"localHostOrDomainIs(" + literal(local) + ", " + literal(hostdom) + ")",
                     dottedPrefix
                         ? "localHostOrDomainIs: a host with a domain part matches only exactly"
                         : nullptr});
  }
}

void patternCases(Generator& g, std::vector<Case>& cases) {
  for (int i = 0; i < 200; ++i) {
    std::string subject = g.hostName();
    if (g.chance(30)) {
      subject.insert(0, "http://");
      subject += "/";
      subject += g.label();
    }
    // A pattern from the subject with parts replaced by wildcards, or from another host.
    std::string pattern = g.chance(80) ? subject : g.hostName();
    const int edits = g.number(0, 3);
    for (int k = 0; k < edits && !pattern.empty(); ++k) {
      const auto at = static_cast<std::size_t>(g.number(0, static_cast<int>(pattern.size()) - 1));
      const auto length = static_cast<std::size_t>(g.number(1, 4));
      pattern.replace(at, length, g.chance(70) ? "*" : "?");
    }
    bool alternation = false;
    if (g.chance(10)) {
      std::string group = "(";
      group += g.label();
      group += "|";
      group += g.label();
      group += ").";
      pattern.insert(0, group);
    } else if (g.chance(8)) {
      pattern.insert(0, g.label() + "|");  // at the top: only the anchors differ
      alternation = true;
    }
    cases.push_back(
        {"shExpMatch(" + literal(subject) + ", " + literal(pattern) + ")",
         alternation ? "shExpMatch: an alternation at the top stays inside the anchors" : nullptr});
  }
}

void addressCases(Generator& g, std::vector<Case>& cases) {
  for (int i = 0; i < 200; ++i) {
    const int net = g.pick(std::vector<int>{10, 127, 192, 255});
    const std::string host = g.dottedQuad(net);
    const std::string pattern = g.chance(90) ? g.dottedQuad(net) : "192.168.0";
    const std::string mask = g.chance(95) ? g.mask() : "255.255.0";
    const bool malformed = hasLeadingZero(host) || hasLeadingZero(pattern) ||
                           hasLeadingZero(mask) || pattern == "192.168.0" || mask == "255.255.0";
    cases.push_back(
        {"isInNet(" + literal(host) + ", " + literal(pattern) + ", " + literal(mask) + ")",
         malformed ? "isInNet: a pattern, mask or address that is no canonical dotted quad"
                   : nullptr});
    cases.push_back({"convert_addr(" + literal(host) + ")"});
    cases.push_back({"dnsResolve(" + literal(host) + ")",
                     hasLeadingZero(host)
                         ? "dnsResolve: leading zeros (octal to the system resolver)"
                         : nullptr});
    cases.push_back({"isResolvable(" + literal(host) + ")",
                     hasLeadingZero(host)
                         ? "dnsResolve: leading zeros (octal to the system resolver)"
                         : nullptr});

    const bool v6 = g.chance(50);
    const std::string address = v6 ? g.ipv6() : g.dottedQuad(net);
    const bool prefixV6 = g.chance(v6 ? 85 : 15);
    const int bits = g.number(0, prefixV6 ? 128 : 32);
    const std::string prefix =
        (prefixV6 ? g.ipv6() : g.dottedQuad(net)) + "/" + std::to_string(bits);
    const char* why = nullptr;
    if (v6 != prefixV6) {
      why = "isInNetEx: never true across address families";
    } else if (hasLeadingZero(address) || hasLeadingZero(prefix)) {
      why = "isInNet: a pattern, mask or address that is no canonical dotted quad";
    } else if (!v6 && bits == 0) {
      // pacparser builds the mask with 255 >> (32 - bits) per byte; JavaScript takes shift counts
      // modulo 32, so /0 keeps the last byte.
      why = "isInNetEx: an IPv4 prefix of length 0 holds every address";
    }
    cases.push_back({"isInNetEx(" + literal(address) + ", " + literal(prefix) + ")", why});
    if (kPacparserExResolves) {
      const char* zeros = hasLeadingZero(address)
                              ? "dnsResolve: leading zeros (octal to the system resolver)"
                              : nullptr;
      cases.push_back({"dnsResolveEx(" + literal(address) + ")", zeros});
      cases.push_back({"isResolvableEx(" + literal(address) + ")", zeros});
    }
  }
  cases.push_back({"myIpAddress()"});
  cases.push_back({"myIpAddressEx()"});
}

// The moment of the run as both clocks see it, and how far a generated boundary must keep from it.
struct Now {
  std::tm local{};
  std::tm utc{};
  static constexpr int kMarginSeconds = 30;
};

int secondsOfDay(const std::tm& t) { return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec; }

// Whether boundary `b` (seconds of the day) is within the margin of `now`, round midnight.
bool near(int b, int now) {
  const int distance = ((b - now) % 86400 + 86400) % 86400;
  return distance < Now::kMarginSeconds || distance > 86400 - Now::kMarginSeconds;
}

void timeCases(Generator& g, const Now& now, std::vector<Case>& cases) {
  static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  for (int i = 0; i < 300; ++i) {
    // pacparser sets a GMT range's fields on a date of the local day: keep to hours when the local
    // and the UTC day differ.
    const bool gmt = g.chance(30);
    const bool daysDiffer = now.local.tm_mday != now.utc.tm_mday;
    const std::tm& t = gmt ? now.utc : now.local;
    const int current = secondsOfDay(t);
    const std::string tail = gmt ? ", \"GMT\")" : ")";

    // weekdayRange: reversed ranges wrap round. Near midnight the two clocks may see different
    // days.
    const bool nearMidnight = near(0, secondsOfDay(now.local)) || near(0, secondsOfDay(now.utc));
    const int d1 = g.chance(50) ? t.tm_wday : g.number(0, 6);
    const int d2 = g.number(0, 6);
    const bool two = g.chance(70);
    if (!nearMidnight) {
      cases.push_back(
          {std::string("weekdayRange(\"") + kDays[d1] + "\"" +
               (two ? std::string(", \"") + kDays[d2] + "\"" : "") + tail,
           two && d1 > d2 ? "weekdayRange: a reversed range wraps round the week" : nullptr});
    }

    // timeRange in its three precisions.
    const int form =
        gmt && daysDiffer ? g.pick(std::vector<int>{1, 2}) : g.pick(std::vector<int>{1, 2, 4, 6});
    const int unit = form <= 2 ? 3600 : form == 4 ? 60 : 1;
    auto around = [&](int spread) {
      return ((current / unit + g.number(-spread, spread)) % (86400 / unit) + 86400 / unit) %
             (86400 / unit);
    };
    const int spread = form <= 2 ? 3 : form == 4 ? 90 : 120;
    const int start = around(spread) * unit;
    const int end = form == 1 ? start : around(spread) * unit;
    // pacparser's start minute carries the current second: the answer within it is a race.
    const bool inStartUnit = current >= start && current < start + unit;
    if (near(start, current) || near(start + unit, current) || near(end, current) ||
        near(end + unit, current) || (form == 4 && inStartUnit)) {
      continue;
    }
    auto fields = [&](int s) {
      std::string text = std::to_string(s / 3600);
      if (form >= 4) text += ", " + std::to_string(s / 60 % 60);
      if (form == 6) text += ", " + std::to_string(s % 60);
      return text;
    };
    const char* why = nullptr;
    if (form > 1 && start > end) {
      why = "timeRange: a reversed range wraps round midnight";
    } else if (form > 1 && start == end) {
      why = "timeRange: equal ends mean that one hour, minute or second";
    } else if (form > 1 && current >= end && current < end + unit) {
      why = "timeRange: the end is excluded at its precision";
    }
    cases.push_back(
        {"timeRange(" + fields(start) + (form == 1 ? "" : ", " + fields(end)) + tail, why});
  }
}

void dateCases(Generator& g, const Now& now, std::vector<Case>& cases) {
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  static const int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // pacparser builds a GMT range on the local year and month: GMT only while they agree with UTC's.
  const bool sameDay = now.local.tm_mday == now.utc.tm_mday;
  for (int i = 0; i < 300; ++i) {
    const bool gmt = sameDay && g.chance(30);
    const std::tm& t = gmt ? now.utc : now.local;
    const int year = t.tm_year + 1900;
    auto day = [&]() { return g.chance(40) ? t.tm_mday : g.number(1, 31); };
    auto month = [&]() { return g.chance(40) ? t.tm_mon : g.number(0, 11); };
    auto yearNear = [&]() { return year + g.number(-2, 2); };
    const std::string shape = g.pick(std::vector<std::string>{"D", "M", "Y", "DD", "MM", "YY", "DM",
                                                              "DMDM", "MYMY", "DMYDMY", "DMY"});
    std::string args;
    // The fields of the start and the end, for the explanations.
    int sd = 0, sm = 0, sy = 0, ed = 0, em = 0, ey = 0;
    const bool range = shape.size() % 2 == 0 &&
                       shape.substr(0, shape.size() / 2) == shape.substr(shape.size() / 2);
    const std::size_t half = range ? shape.size() / 2 : shape.size();
    for (std::size_t k = 0; k < shape.size(); ++k) {
      const bool atEnd = range && k >= half;
      if (!args.empty()) args += ", ";
      switch (shape[k]) {
        case 'D': {
          const int v = day();
          (atEnd ? ed : sd) = v;
          args += std::to_string(v);
          break;
        }
        case 'M': {
          const int v = month();
          (atEnd ? em : sm) = v + 1;
          args += literal(kMonths[v]);
          break;
        }
        default: {
          const int v = yearNear();
          (atEnd ? ey : sy) = v;
          args += std::to_string(v);
        }
      }
    }
    if (!range) ed = sd, em = sm, ey = sy;
    const std::string core = range ? shape.substr(0, half) : shape;
    const auto key = [&](int y, int m, int d) {
      return ((core.find('Y') != std::string::npos ? y : 0) * 13 +
              (core.find('M') != std::string::npos ? m : 0)) *
                 32 +
             (core.find('D') != std::string::npos ? d : 0);
    };
    // pacparser builds dates by setting fields one after the other on a date object, which rolls
    // a day beyond its month's length into the next month (31 FEB becomes 3 MAR).
    const int thisYear = now.local.tm_year + 1900;
    const auto length = [&](int m, int y) {
      const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      return m == 2 && leap ? 29 : kLengths[m - 1];
    };
    const bool hasD = core.find('D') != std::string::npos,
               hasM = core.find('M') != std::string::npos,
               hasY = core.find('Y') != std::string::npos;
    bool rollover = false;
    if (hasD && hasM) {
      rollover = sd > length(sm, thisYear) || ed > length(em, thisYear) ||
                 (hasY && ((sd == 29 && sm == 2) || (ed == 29 && em == 2)));
    } else if (hasM && range) {
      rollover = length(em, thisYear) < 31;
    } else if (core == "D" && range) {
      rollover = std::max(sd, ed) > length(t.tm_mon + 1, thisYear);
    }
    const char* why = nullptr;
    if (!range && shape.size() > 1) {
      why = "dateRange: several fields without a second half name one date";
    } else if (key(sy, sm, sd) > key(ey, em, ed)) {
      why = hasY ? "dateRange: a reversed range with years matches nothing"
                 : "dateRange: a reversed range wraps round";
    } else if (rollover) {
      why = "dateRange: days compare as fields, never rolling into the next month";
    }
    // Near midnight the two clocks may see different days.
    if (near(0, secondsOfDay(now.local)) || near(0, secondsOfDay(now.utc))) continue;
    cases.push_back({"dateRange(" + args + (gmt ? ", \"GMT\")" : ")"), why});
  }
}

int quietPrinter(const char* /*format*/, va_list /*args*/) { return 0; }

std::vector<std::string> pacparserAnswers(const std::string& script, std::size_t count) {
  std::vector<std::string> answers;
  pacparser_set_error_printer(&quietPrinter);
  if (pacparser_init() == 0) return answers;
  pacparser_enable_microsoft_extensions();
  pacparser_setmyip(kMyIp);
  if (pacparser_parse_pac_string(script.c_str()) != 0) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string host = "c" + std::to_string(i) + ".test";
      const char* answer = pacparser_find_proxy(("http://" + host + "/").c_str(), host.c_str());
      answers.emplace_back(answer != nullptr ? answer : kFails);
    }
  }
  pacparser_cleanup();
  return answers;
}

TEST(PacDifferential, AgreesWithPacparserExceptWhereExplained) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator g(seed);

  const auto moment = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  Now now;
  localtime_r(&seconds, &now.local);
  gmtime_r(&seconds, &now.utc);

  std::vector<Case> cases;
  hostCases(g, cases);
  patternCases(g, cases);
  addressCases(g, cases);
  timeCases(g, now, cases);
  dateCases(g, now, cases);
  const std::string script = webproxy::pac::testing::scriptOfCases(cases);

  const std::vector<std::string> theirs = pacparserAnswers(script, cases.size());
  ASSERT_EQ(theirs.size(), cases.size()) << "pacparser did not load the script";

  webproxy::pac::Options options;
  options.resolver = webproxy::pac::pinnedResolver({});
  options.myIpAddress = kMyIp;
  options.now = std::chrono::system_clock::from_time_t(seconds);
  std::string error;
  const std::unique_ptr<webproxy::pac::Engine> engine =
      webproxy::pac::Engine::load(script, "differential.pac", options, &error);
  ASSERT_NE(engine, nullptr) << error;

  std::map<std::string, int> explained;
  int agreed = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const webproxy::pac::Evaluation result =
        engine->evaluate("http://c" + std::to_string(i) + ".test/");
    const std::string ours = result.ok() ? result.answer : kFails;
    if (ours == theirs[i]) {
      ++agreed;
      continue;
    }
    EXPECT_NE(cases[i].difference, nullptr)
        << cases[i].expression << ": ours " << ours << ", pacparser " << theirs[i];
    if (cases[i].difference != nullptr) ++explained[cases[i].difference];
  }
  std::printf("%zu cases, %d agree; explained differences:\n", cases.size(), agreed);
  for (const auto& [why, count] : explained) std::printf("  %4d  %s\n", count, why.c_str());
}

}  // namespace
