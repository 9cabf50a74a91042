// SPDX-License-Identifier: MIT
// A table of PAC expressions as one script, so that a single load evaluates every case.
#ifndef WEBPROXY_TESTS_PAC_CASE_SCRIPT_H_
#define WEBPROXY_TESTS_PAC_CASE_SCRIPT_H_

#include <string>

namespace webproxy::pac::testing {

// Each case's `expression` as a function, after `prelude`; the URL's host picks the case
// ("c3.test" evaluates the fourth) and its answer is String(expression).
template <typename Cases>
std::string scriptOfCases(const Cases& cases, const std::string& prelude = "") {
  std::string script = prelude + "var cases = [\n";
  for (const auto& c : cases) {
    script += "  function () { return (";
    script += c.expression;
    script += "); },\n";
  }
  script +=
      "];\n"
      "function FindProxyForURL(url, host) {\n"
      "  return String(cases[+host.slice(1, host.indexOf('.'))]());\n"
      "}\n";
  return script;
}

}  // namespace webproxy::pac::testing

#endif  // WEBPROXY_TESTS_PAC_CASE_SCRIPT_H_
