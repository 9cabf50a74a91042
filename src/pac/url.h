// SPDX-License-Identifier: MIT
// What a script sees of a URL: the URL without credentials (and, for https: and wss:, without
// path, query and fragment), and its host as browsers pass it.
#ifndef WEBPROXY_SRC_PAC_URL_H_
#define WEBPROXY_SRC_PAC_URL_H_

#include <string>
#include <string_view>

namespace webproxy::pac {

struct ScriptUrl {
  std::string url;
  std::string host;  // lower case (ASCII), no brackets, port or credentials
};

// | URL                                   | url                        | host          |
// |---------------------------------------|----------------------------|---------------|
// | `http://u:p@Example.COM:8080/a?b#c`   | `http://Example.COM:8080/a?b#c` | `example.com` |
// | `https://a.example/secret?q`          | `https://a.example/`       | `a.example`   |
// | `wss://[2001:DB8::1]:8443/x`          | `wss://[2001:DB8::1]:8443/`| `2001:db8::1` |
// | `https://a.example/x` (fullUrls)      | `https://a.example/x`      | `a.example`   |
// | `no-scheme`                           | `no-scheme`                | (empty)       |
// The scheme compares without regard to case.
ScriptUrl sanitise(std::string_view url, bool fullUrls);

}  // namespace webproxy::pac

#endif  // WEBPROXY_SRC_PAC_URL_H_
