// SPDX-License-Identifier: MIT
// The PAC functions through the real helper: tables of expressions and the answers a script that
// returns String(expression) gives, with the resolver, my address and the moment pinned. Runs
// with TZ=Europe/Berlin (set by the test's registration), so local time has a zone file and DST.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "case_script.h"
#include "webproxy/pac/pac.h"

namespace {

using webproxy::pac::Engine;
using webproxy::pac::Evaluation;
using webproxy::pac::Options;

// A failed evaluation in the tables.
constexpr const char* kFails = "<fails>";

struct Case {
  const char* expression;
  const char* expected;  // String(expression), or kFails
};

// The fields are read as UTC whatever TZ says, which is why this uses timegm: mktime would apply
// the Berlin zone and shift each moment by an hour or two. Month and day are passed as people
// write them, counted from 1.
std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute,
                                          int second) {
  std::tm fields{};
  // std::tm counts years from 1900 and months from 0, so 2026 and 12 become 126 and 11.
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&fields));
}

// Returns a fresh object on each call, so a test may change its copy, as the date and alert tests
// do, without affecting the others.
Options pinnedOptions() {
  Options options;
  options.resolver = webproxy::pac::pinnedResolver({
      {"a.example", {"192.0.2.1"}},
      {"multi.example", {"2001:db8::1", "198.51.100.9", "192.0.2.77"}},
      {"only6.example", {"2001:db8::5"}},
  });
  options.myIpAddress = "198.51.100.4";
  options.now = utc(2026, 12, 24, 11, 30, 0);  // Thursday 12:30:00 in Berlin
  return options;
}

// Builds one script from all the rows and loads it once, then selects a row through the host name
// of the URL: c0.test asks for the first expression, c1.test for the second. Rows in one call
// therefore share an engine, and a test that needs a fresh one per row has to call this once per
// row. The prelude is script source for definitions the expressions refer to.
void expectTable(const std::vector<Case>& cases, const Options& options,
                 const std::string& prelude = {}) {
  std::string error;
  const std::unique_ptr<Engine> engine = Engine::load(
      webproxy::pac::testing::scriptOfCases(cases, prelude), "functions.pac", options, &error);
  // A fatal assertion leaves only this function, not the test that called it, so a caller that
  // loops goes on to its next table after a failed load.
  ASSERT_NE(engine, nullptr) << error;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The host name carries just an index, so the trace is what names the failing expression in
    // the output.
    SCOPED_TRACE(cases[i].expression);
    const webproxy::pac::Evaluation result =
        engine->evaluate("http://c" + std::to_string(i) + ".test/");
    // A failed evaluation is turned into kFails, so expected failures and expected answers go
    // through the same comparison. The check is non-fatal: one wrong row does not hide the rows
    // after it.
    EXPECT_EQ(result.ok() ? result.answer : std::string(kFails), cases[i].expected) << result.error;
  }
}

TEST(PacFunctions, HostNames) {
  expectTable(
      {
          {R"(isPlainHostName("www"))", "true"},
          {R"(isPlainHostName("www.example.com"))", "false"},
          {R"(isPlainHostName("2001:db8::1"))", "false"},
          {R"(isPlainHostName(""))", "true"},
          {R"(dnsDomainIs("www.example.com", ".example.com"))", "true"},
          {R"(dnsDomainIs("www", ".example.com"))", "false"},
          {R"(dnsDomainIs("www.example.com", "example.com"))", "true"},
          {R"(dnsDomainIs("notexample.com", ".example.com"))", "false"},
          {R"(dnsDomainIs("x", ""))", "true"},
          {R"(localHostOrDomainIs("www.example.com", "www.example.com"))", "true"},
          {R"(localHostOrDomainIs("www", "www.example.com"))", "true"},
          {R"(localHostOrDomainIs("www.example", "www.example.com"))", "false"},
          {R"(localHostOrDomainIs("www.other.com", "www.example.com"))", "false"},
          {R"(localHostOrDomainIs("home", "www.example.com"))", "false"},
          {R"(dnsDomainLevels("www"))", "0"},
          {R"(dnsDomainLevels("www.example.com"))", "2"},
          {R"(dnsDomainLevels("a.b."))", "2"},
      },
      pinnedOptions());
}

// Parentheses, "|" and "[...]" work as in a regular expression, while "." is literal and "*" and
// "?" are wildcards. The pattern "a)|(b" has to be rejected as it stands: put inside a group it
// would become (?:a)|(b), which is balanced and would compile. A number is converted to a string
// first, so 42 matches "4*". "*abc*abc" needs two separate occurrences, which "abc" lacks.
TEST(PacFunctions, ShellExpressions) {
  expectTable(
      {
          {R"(shExpMatch("www.example.com", "*.example.com"))", "true"},
          {R"(shExpMatch("example.com", "*.example.com"))", "false"},
          {R"(shExpMatch("wwwxexample.com", "*.example.com"))", "false"},  // "." is literal
          {R"(shExpMatch("http://a/b", "http://a/*"))", "true"},
          {R"(shExpMatch("abc", "a?c"))", "true"},
          {R"(shExpMatch("ac", "a?c"))", "false"},
          {R"(shExpMatch("xabcx", "abc"))", "false"},  // the whole string must match
          {R"(shExpMatch("ABC", "abc"))", "false"},
          {R"(shExpMatch("", "*"))", "true"},
          {R"(shExpMatch("http://b.com/", "http://(a|b).com/"))", "true"},
          {R"(shExpMatch("http://c.com/", "http://(a|b).com/"))", "false"},
          {R"(shExpMatch("xa", "a|b"))", "false"},  // alternation stays inside the anchors
          {R"(shExpMatch("a", "a|b"))", "true"},
          {R"(shExpMatch("a1", "a[0-9]"))", "true"},
          {R"(shExpMatch("a)b", "a)|(b"))", kFails},  // not an expression: the evaluation fails
          {R"(shExpMatch("x", "("))", kFails},
          {R"(shExpMatch(42, "4*"))", "true"},
          {R"(shExpMatch("abcabc", "*abc*abc"))", "true"},
          {R"(shExpMatch("abc", "*abc*abc"))", "false"},
          {R"(shExpMatch("a\nb", "a*b"))", "false"},  // "*" and "?" match no line terminator
          {R"(shExpMatch("a\u2028b", "a?b"))", "false"},
      },
      pinnedOptions());
}

// dnsResolve deals in IPv4 only and gives null when there is none, which String() shows as "null".
// dnsResolveEx returns every address in the resolver's order joined by ";", and an empty string on
// failure. Names are looked up without regard to case, and IPv6 literals come back in their short
// lower-case form, without brackets.
TEST(PacFunctions, Resolution) {
  expectTable(
      {
          {R"(dnsResolve("a.example"))", "192.0.2.1"},
          {R"(dnsResolve("A.EXAMPLE"))", "192.0.2.1"},
          {R"(dnsResolve("multi.example"))", "198.51.100.9"},  // the first IPv4 address
          {R"(dnsResolve("only6.example"))", "null"},
          {R"(dnsResolve("nowhere.example"))", "null"},
          {R"(dnsResolve("10.1.2.3"))", "10.1.2.3"},  // literals resolve to themselves
          {R"(dnsResolve(""))", "null"},
          {R"(isResolvable("a.example"))", "true"},
          {R"(isResolvable("only6.example"))", "false"},
          {R"(isResolvable("nowhere.example"))", "false"},
          {R"(dnsResolveEx("multi.example"))", "2001:db8::1;198.51.100.9;192.0.2.77"},
          {R"(dnsResolveEx("nowhere.example"))", ""},
          {R"(dnsResolveEx("2001:DB8:0:0::1"))", "2001:db8::1"},
          {R"(dnsResolveEx("[::ffff:192.0.2.1]"))", "::ffff:192.0.2.1"},
          {R"(isResolvableEx("only6.example"))", "true"},
          {R"(isResolvableEx("nowhere.example"))", "false"},
          {R"(myIpAddress())", "198.51.100.4"},
          {R"(myIpAddressEx())", "198.51.100.4"},
          {R"(convert_addr("192.168.1.1"))", "-1062731519"},
          {R"(convert_addr("10.0.0.1"))", "167772161"},
      },
      pinnedOptions());
}

TEST(PacFunctions, Networks) {
  expectTable(
      {
          {R"(isInNet("a.example", "192.0.2.0", "255.255.255.0"))", "true"},
          {R"(isInNet("a.example", "192.0.3.0", "255.255.255.0"))", "false"},
          {R"(isInNet("192.0.2.200", "192.0.2.128", "255.255.255.128"))", "true"},
          {R"(isInNet("192.0.2.1", "192.0.2.1", "255.255.255.255"))", "true"},
          {R"(isInNet("10.9.8.7", "0.0.0.0", "0.0.0.0"))", "true"},
          {R"(isInNet("10.1.2.3", "10.0.0.0", "255.0.255.0"))", "false"},  // non-contiguous mask
          {R"(isInNet("nowhere.example", "0.0.0.0", "0.0.0.0"))", "false"},
          {R"(isInNet("only6.example", "0.0.0.0", "0.0.0.0"))", "false"},
          {R"(isInNet("a.example", "192.0.2", "255.255.255.0"))", "false"},  // malformed pattern
          {R"(isInNet("a.example", "192.0.2.0", "255.255.256.0"))", "false"},
          {R"(isInNetEx("192.0.2.9", "192.0.2.0/24"))", "true"},
          {R"(isInNetEx("192.0.3.9", "192.0.2.0/24"))", "false"},
          {R"(isInNetEx("192.0.2.9", "0.0.0.0/0"))", "true"},
          {R"(isInNetEx("2001:db8::9", "2001:db8::/32"))", "true"},
          {R"(isInNetEx("2001:db9::9", "2001:db8::/32"))", "false"},
          {R"(isInNetEx("2001:db8:8000::", "2001:db8::/33"))", "false"},
          {R"(isInNetEx("3ffe:8311:ffff:1::1", "3ffe:8311:ffff/48"))", "true"},
          {R"(isInNetEx("192.0.2.9", "::/0"))", "false"},  // never across families
          {R"(isInNetEx("::ffff:192.0.2.9", "192.0.2.0/24"))", "false"},
          {R"(isInNetEx("2001:db8::9", "0.0.0.0/0"))", "false"},
          {R"(isInNetEx("multi.example", "192.0.2.0/24"))", "true"},  // any address of the name
          {R"(isInNetEx("192.0.2.9", "192.0.2.0"))", "false"},        // no length
          {R"(isInNetEx("192.0.2.9", "192.0.2.0/33"))", "false"},
          {R"(isInNetEx("192.0.2.9", "192.0.2.0/x"))", "false"},
      },
      pinnedOptions());
}

TEST(PacFunctions, AddressLists) {
  expectTable(
      {
          // The extension's own example, spaces included.
          {R"(sortIpAddressList("2001:4898:28:3:201:2ff:feea:fc14; 157.59.139.22; fe80::5efe:157.59.139.22"))",
           "fe80::5efe:157.59.139.22;2001:4898:28:3:201:2ff:feea:fc14;157.59.139.22"},
          {R"(sortIpAddressList("10.2.3.9;2001:db8::2;127.0.0.1;::1;2001:db8::1"))",
           "::1;2001:db8::1;2001:db8::2;127.0.0.1;10.2.3.9"},
          {R"(sortIpAddressList("10.0.0.10;10.0.0.9"))", "10.0.0.9;10.0.0.10"},  // by value
          {R"(sortIpAddressList("192.0.2.1"))", "192.0.2.1"},
          {R"(sortIpAddressList("192.0.2.1;example.com"))", ""},
          {R"(sortIpAddressList(""))", ""},
          // Empty items are no addresses to sort, as browsers read the list.
          {R"(sortIpAddressList(";127.0.0.1;"))", "127.0.0.1"},
          {R"(sortIpAddressList("10.0.0.2;;10.0.0.1"))", "10.0.0.1;10.0.0.2"},
          {R"(sortIpAddressList(" ; ;"))", ""},
          {R"(sortIpAddressList(17))", ""},
          {R"(getClientVersion())", "1.0"},
      },
      pinnedOptions());
}

// A moment, and what the date and time functions say at it.
struct Moment {
  // Only a label for the failure trace; the instant itself comes from the next field, so the two
  // have to be kept in step by hand.
  const char* name;
  std::chrono::system_clock::time_point when;
  std::vector<Case> cases;
};

// Time ranges leave out their end, so 12:00 to 12:30 misses 12:30:00, but equal ends still match
// that one hour, minute or second. Date ranges include their end: 1 to 24 December 2026 holds on
// the 24th. Hours, weekdays, days and months may wrap round. A final "GMT" switches from local
// time to UTC. Numeric strings are accepted, lower-case names are not, and most unusable arguments
// give false, though timeRange with three numbers fails the evaluation.
TEST(PacFunctions, DateAndTime) {
  // Each moment separates cases the others cannot. At New Year the two zones differ in year,
  // month, day and weekday at once. On 2 March 2027, a 31 February that rolled over as Date does
  // would become 3 March and wrongly take in the day. In July Berlin is two hours ahead of UTC, so
  // a fixed winter offset would give 11 instead of 12.
  const std::vector<Moment> moments = {
      {"Thursday 2026-12-24 12:30:00 in Berlin (11:30 UTC)",
       utc(2026, 12, 24, 11, 30, 0),
       {
           {R"(timeRange(12))", "true"},
           {R"(timeRange(12, 13))", "true"},
           {R"(timeRange(11, 12))", "false"},  // the end hour is excluded
           {R"(timeRange(11, "GMT"))", "true"},
           {R"(timeRange(12, "GMT"))", "false"},
           {R"(timeRange(12, 12))", "true"},
           {R"(timeRange(22, 13))", "true"},  // round midnight
           {R"(timeRange(13, 12))", "false"},
           {R"(timeRange(12, 30, 12, 31))", "true"},
           {R"(timeRange(12, 0, 12, 30))", "false"},
           {R"(timeRange(12, 30, 12, 30))", "true"},
           {R"(timeRange(12, 30, 0, 12, 30, 1))", "true"},
           {R"(timeRange(12, 29, 0, 12, 30, 0))", "false"},
           {R"(timeRange(11, 30, 0, 11, 30, 0, "GMT"))", "true"},
           {R"(timeRange("12"))", "true"},
           {R"(timeRange(12.5))", "false"},
           {R"(timeRange())", "false"},
           {R"(timeRange(1, 2, 3))", kFails},
           {R"(weekdayRange("THU"))", "true"},
           {R"(weekdayRange("MON", "FRI"))", "true"},
           {R"(weekdayRange("FRI", "MON"))", "false"},
           {R"(weekdayRange("SAT", "THU"))", "true"},  // round the week's end
           {R"(weekdayRange("THU", "GMT"))", "true"},
           {R"(weekdayRange("thu"))", "false"},
           {R"(weekdayRange("THURSDAY"))", "false"},
           {R"(weekdayRange())", "false"},
           {R"(dateRange(24))", "true"},
           {R"(dateRange(24, "DEC"))", "true"},
           {R"(dateRange(24, "NOV"))", "false"},
           {R"(dateRange(25, "DEC"))", "false"},
           {R"(dateRange("DEC"))", "true"},
           {R"(dateRange(2026))", "true"},
           {R"(dateRange(2025, 2027))", "true"},
           {R"(dateRange(2027, 2025))", "false"},  // years do not wrap
           {R"(dateRange(20, 28))", "true"},
           {R"(dateRange(28, 25))", "true"},  // round the month's end
           {R"(dateRange(28, 20))", "false"},
           {R"(dateRange("NOV", "JAN"))", "true"},  // round the year's end
           {R"(dateRange("JAN", "NOV"))", "false"},
           {R"(dateRange(1, "DEC", 31, "DEC"))", "true"},
           {R"(dateRange(25, "DEC", 23, "DEC"))", "false"},
           {R"(dateRange("DEC", 2026, "JAN", 2027))", "true"},
           {R"(dateRange(1, "DEC", 2026, 24, "DEC", 2026))", "true"},
           {R"(dateRange(1, "DEC", 2026, 23, "DEC", 2026))", "false"},
           {R"(dateRange(24, "DEC", 2026))", "true"},
           {R"(dateRange(24, "DEC", 2026, "GMT"))", "true"},
           {R"(dateRange("24"))", "true"},
           {R"(dateRange("dec"))", "false"},
           {R"(dateRange(0))", "false"},
           {R"(dateRange("DEC", 24))", "false"},
           {R"(dateRange())", "false"},
       }},
      {"Friday 2027-01-01 00:30:00 in Berlin (Thursday 2026-12-31 23:30 UTC)",
       utc(2026, 12, 31, 23, 30, 0),
       {
           {R"(dateRange(1, "JAN"))", "true"},
           {R"(dateRange(1, "JAN", "GMT"))", "false"},
           {R"(dateRange(31, "DEC", "GMT"))", "true"},
           {R"(dateRange(2027))", "true"},
           {R"(dateRange(2027, "GMT"))", "false"},
           {R"(weekdayRange("FRI"))", "true"},
           {R"(weekdayRange("THU", "GMT"))", "true"},
           {R"(timeRange(0))", "true"},
           {R"(timeRange(23, "GMT"))", "true"},
           {R"(timeRange(23, 30, 0, 0, "GMT"))", "true"},
       }},
      {"Tuesday 2027-03-02 in Berlin: no 31 February",
       utc(2027, 3, 2, 11, 0, 0),
       {
           {R"(dateRange("JAN", "FEB"))", "false"},
           {R"(dateRange(1, "FEB", 31, "FEB"))", "false"},
           {R"(dateRange(31, "JAN", 2, "MAR"))", "true"},
           {R"(dateRange("MAR"))", "true"},
       }},
      {"Wednesday 2026-07-01 12:00:00 in Berlin, summer time (10:00 UTC)",
       utc(2026, 7, 1, 10, 0, 0),
       {
           {R"(timeRange(12))", "true"},
           {R"(timeRange(10, "GMT"))", "true"},
           {R"(timeRange(11, "GMT"))", "false"},
           {R"(weekdayRange("WED"))", "true"},
       }},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    // Built anew for each moment, so that only the clock differs between the tables.
    Options options = pinnedOptions();
    options.now = moment.when;
    // The moment is an option handed over at load, so every table gets an engine of its own.
    expectTable(moment.cases, options);
  }
}

// The script's own clock (Date) shows the evaluation's moment, as the date functions do: the
// moment goes on from there while the evaluation runs, never by a minute in a test.
TEST(PacFunctions, TheScriptsClockIsTheEvaluationsMoment) {
  // Comparisons stop at the minute because the clock keeps running during the evaluation. Operands
  // are evaluated left to right, so Date.now() - Date.now() <= 0 says the clock never steps back
  // between two reads. loadedAt is set by the prelude, outside any function, and so shows the
  // clock as it stood while the script loaded. Date.UTC counts months from 0, so 11 is December.
  expectTable(
      {
          {R"(new Date().toISOString().slice(0, 16))", "2026-12-24T11:30"},
          {R"(Math.floor(Date.now() / 60000) * 60000 === Date.UTC(2026, 11, 24, 11, 30))", "true"},
          {R"(new Date().getHours() + ":" + new Date().getMinutes())", "12:30"},  // Berlin
          {R"(Date.now() - Date.now() <= 0)", "true"},
          {R"(new Date(0).toISOString())", "1970-01-01T00:00:00.000Z"},
          {R"(loadedAt.slice(0, 16))", "2026-12-24T11:30"},  // the script's top level too
      },
      pinnedOptions(), "var loadedAt = new Date().toISOString();\n");
}

// Locale-aware formatting works when a script is the first to use it, in the sandbox (each case
// in a helper of its own).
TEST(PacFunctions, LocaleFunctionsWorkOnFirstUse) {
  // Several rows have answers that a fallback without locale data would miss: plain code-unit
  // order puts "ä" after "b", and the Turkish lower case of "I" is the dotless "ı". Rows that name
  // no time zone also depend on the process's zone, turning 11:30 UTC into 12:30.
  const std::vector<Case> cases = {
      {R"(new Date(0).toLocaleString("en-US", {timeZone: "UTC"}))", "1/1/1970, 12:00:00 AM"},
      {R"(new Date(Date.UTC(2026, 11, 24, 11, 30)).toLocaleTimeString("en-GB"))", "12:30:00"},
      {R"(new Intl.DateTimeFormat().resolvedOptions().timeZone)", "Europe/Berlin"},
      {R"(new Intl.NumberFormat("de-DE").format(1234.5))", "1.234,5"},
      {R"((1234.5).toLocaleString("en-US"))", "1,234.5"},
      {R"(["b", "a", "ä"].sort(new Intl.Collator("de").compare).join())", "a,ä,b"},
      {R"("I".toLocaleLowerCase("tr"))", "ı"},
      {R"(new Date(Date.UTC(2026, 11, 24, 11, 30)).toString().slice(0, 33))",
       "Thu Dec 24 2026 12:30:00 GMT+0100"},
  };
  for (const Case& c : cases) {
    // The braces make a table of one row, so each expression gets a separate load. In a shared
    // engine an earlier row could already have set up the locale data that a later one is meant to
    // use first.
    expectTable({c}, pinnedOptions());
  }
}

// The builtins the engine writes in JavaScript (its self-hosted library, which the helper decodes
// from the build's cache), each first used by a script in the sandbox.
TEST(PacFunctions, SelfHostedBuiltinsWorkInTheHelper) {
  // The inputs are chosen so that a wrong default shows. Without its comparator, sort compares as
  // text and gives 1,10,100,9. Flattening by a single level would leave [2] nested, and the sum
  // would turn into the string "123" instead of 6. The Set row adds its size 2 to the found 6.
  const std::vector<Case> cases = {
      {R"([10, 9, 1, 100].sort((a, b) => a - b).join())", "1,9,10,100"},
      {R"("a-b-c".replace(/-(\w)/g, (m, c) => c.toUpperCase()))", "aBC"},
      {R"("x1y22z".replaceAll(/\d/g, "#"))", "x#y##z"},
      {R"(/(?<y>\d{4})-(?<m>\d\d)/.exec("on 2026-12-31").groups.m)", "12"},
      {R"([..."x1y22z".matchAll(/\d+/g)].map((m) => m[0]).join("|"))", "1|22"},
      {R"(Array.from(new Map([[1, "one"], [2, "two"]]).values()).join("+"))", "one+two"},
      {R"([[1, [2]], [3]].flat(Infinity).reduce((a, b) => a + b))", "6"},
      {R"("7".padStart(3, "0") + "ab".repeat(2) + " t ".trim())", "007ababt"},
      {R"(new Set([3, 1, 3]).size + [5, 6].find((v) => v > 5))", "8"},
      {R"(Promise.allSettled([Promise.reject(1)]) instanceof Promise)", "true"},
      {R"((1234567.891).toLocaleString("en-US"))", "1,234,567.891"},
  };
  expectTable(cases, pinnedOptions());
}

// typeof gives "undefined" for a name that was never declared, where merely reading it would throw
// and fail the evaluation. The last row lists the global object's own properties, including
// non-enumerable ones that a for-in loop would pass over, and expects none with "pac" in its name
// in any letter case.
TEST(PacFunctions, NothingReachesOutside) {
  expectTable(
      {
          {R"(typeof __pac)", "undefined"},
          {R"(typeof XMLHttpRequest)", "undefined"},
          {R"(typeof require)", "undefined"},
          {R"(typeof load)", "undefined"},
          {R"(typeof readFile)", "undefined"},
          {R"(typeof os)", "undefined"},
          {R"(typeof java)", "undefined"},
          {R"(typeof Packages)", "undefined"},
          {R"(typeof print)", "undefined"},
          {R"(Object.getOwnPropertyNames(globalThis).filter(function (n) { return /pac/i.test(n); }).join())",
           ""},
      },
      pinnedOptions());
}

// Folds loading and evaluating into one result, so a test can read .answer or .status directly.
// Each call has its own engine, which ends on return; nothing a script defines carries over to the
// next call.
Evaluation evaluateScript(const std::string& script, const std::string& url = "http://a.example/") {
  std::string error;
  const std::unique_ptr<Engine> engine = Engine::load(script, "entry.pac", pinnedOptions(), &error);
  if (!engine) {
    Evaluation failed;
    // The load error travels in the result, so an assertion that prints result.error shows why the
    // script did not load.
    failed.error = error;
    return failed;
  }
  return engine->evaluate(url);
}

TEST(PacFunctions, EntryPoints) {
  // Both defined: the extended one runs.
  EXPECT_EQ(evaluateScript("function FindProxyForURL(u, h) { return 'PROXY old:1'; }\n"
                           "function FindProxyForURLEx(u, h) { return 'PROXY new:1'; }")
                .answer,
            "PROXY new:1");
  // The extended entry point is enough by itself. The arguments arrive as URL, then host;
  // returning them swapped shows that neither is mistaken for the other.
  EXPECT_EQ(evaluateScript("function FindProxyForURLEx(u, h) { return h + ' ' + u; }").answer,
            "a.example http://a.example/");
  // A script may redefine a PAC function; the runtime's own functions keep theirs.
  EXPECT_EQ(
      evaluateScript("function dnsResolve(h) { return '203.0.113.1'; }\n"
                     "function FindProxyForURL(u, h) {\n"
                     "  return dnsResolve(h) + ' ' + isInNet(h, '192.0.2.0', '255.255.255.0'); }")
          .answer,
      "203.0.113.1 true");
  // Anything but a string fails the evaluation, null included.
  for (const char* value : {"null", "undefined", "42", "['DIRECT']", "new String('DIRECT')"}) {
    SCOPED_TRACE(value);
    // The value is pasted in as source, so 42 is a number and null the null value, not strings.
    // new String('DIRECT') makes an object, which is refused although it would convert to a usable
    // answer.
    const Evaluation result =
        evaluateScript(std::string("function FindProxyForURL(u, h) { return ") + value + "; }");
    // Checks the exact status, since !ok() would also accept a script that failed for some other
    // reason.
    EXPECT_EQ(result.status, webproxy::pac::Status::BadAnswer) << result.error;
  }
}

TEST(PacFunctions, AlertReachesTheHost) {
  // Declared before the engine, and so destroyed after it: the callback holds a reference to this
  // vector for as long as the engine may call it.
  std::vector<std::string> alerts;
  Options options = pinnedOptions();
  // Has to be in place before the load, because the script's first alert runs at its top level
  // while it is being loaded.
  options.diagnostics = [&alerts](const webproxy::pac::Diagnostic& d) {
    // Other kinds of diagnostic are left out, so they cannot disturb the exact list compared at
    // the end.
    if (d.kind == webproxy::pac::Diagnostic::Kind::Alert) alerts.push_back(d.message);
  };
  std::string error;
  const std::unique_ptr<Engine> engine = Engine::load(
      "alert('loading');\nfunction FindProxyForURL(u, h) { alert(h); alert({}); return 'DIRECT'; }",
      "alert.pac", options, &error);
  ASSERT_NE(engine, nullptr) << error;
  EXPECT_TRUE(engine->evaluate("http://a.example/").ok());
  // Checks order as well as content: the load's alert first, then the two from the evaluation. The
  // object arrives as its string conversion. The comparison also relies on alerts having been
  // delivered by the time evaluate returns, as nothing here waits for them.
  EXPECT_EQ(alerts, (std::vector<std::string>{"loading", "a.example", "[object Object]"}));
}

}  // namespace
