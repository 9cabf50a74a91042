// SPDX-License-Identifier: MIT
// Auto-detection of the proxy auto-config script by DNS: wpad.<domain> for the machine's domain.
#ifndef WEBPROXY_SRC_CONFIG_WPAD_H_
#define WEBPROXY_SRC_CONFIG_WPAD_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/script_fetcher.h"

namespace webproxy::system::detail {

struct WpadOptions {
  // The machine's DNS domain; unset: found at detection time (see machineDomain).
  std::optional<std::string> domain;
  // Stand-in for the host name gethostname gives (tests); unset: that one.
  std::optional<std::string> hostName;
  // Where the search domain is read when the host name has no domain.
  std::string resolvConf = "/etc/resolv.conf";
  // The whole detection: finding the domain, and every candidate's name lookup and fetch (15 s).
  std::chrono::milliseconds timeout{15000};
};

// The machine's DNS domain in lower case without a final dot, or "" when none is known: the part
// after the first dot of the fully qualified host name (gethostname, or options.hostName; a
// name without a dot is qualified by its canonical name from getaddrinfo), else the first domain of
// the last "search" or "domain" line of options.resolvConf (the last one wins, as for the system's
// resolver). A domain that is not plain ASCII letters, digits, hyphens and dots is not used, nor a
// host name's domain of one label (such as "localdomain"), which gives no wpad host. Blocks for at
// most `timeout`.
std::string machineDomain(const WpadOptions& options, std::chrono::milliseconds timeout);

// The script URLs to try for `domain`, most specific first: http://wpad.<d>/wpad.dat for <d>
// the domain and each domain it devolves to by dropping its first label, while <d> keeps at
// least two labels and is not a public suffix (so never wpad.com nor wpad.co.uk).
// "a.corp.example.com" gives wpad.a.corp.example.com, wpad.corp.example.com, wpad.example.com.
std::vector<std::string> wpadCandidates(std::string_view domain);

struct WpadResult {
  bool ok = false;
  std::string url;    // the candidate whose script was fetched, when ok
  std::string text;   // the script as UTF-8, when ok
  std::string error;  // why none was found, naming each candidate tried, when !ok
};

// Finds the machine's domain (unless options.domain gives it) and fetches the first candidate
// that gives a script, each fetch within `limits` and all of it within options.timeout.
WpadResult detectScript(const WpadOptions& options, const FetchLimits& limits = {});

}  // namespace webproxy::system::detail

#endif  // WEBPROXY_SRC_CONFIG_WPAD_H_
