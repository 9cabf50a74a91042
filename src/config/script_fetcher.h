// SPDX-License-Identifier: MIT
// Fetching a proxy auto-config script by URL: file:, http:, https: and data:, within limits.
#ifndef WEBPROXY_SRC_CONFIG_SCRIPT_FETCHER_H_
#define WEBPROXY_SRC_CONFIG_SCRIPT_FETCHER_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace webproxy::system::detail {

// Bounds of one fetch. The defaults are what the settings source uses.
struct FetchLimits {
  // Largest script accepted, in bytes after any content decoding (1 MiB).
  std::size_t maxBytes = std::size_t{1} << 20;
  // The whole fetch: name lookups, connections, every redirect and the body (10 s).
  std::chrono::milliseconds timeout{10000};
  // Redirects followed (http: and https: targets only); one more is an error.
  long maxRedirects = 5;
};

struct FetchResult {
  bool ok = false;
  std::string text;   // the script as UTF-8, when ok
  std::string error;  // why not, when !ok: names the URL and the cause
};

// Fetches the script at `url` and returns its text. Never through a proxy, whatever the
// environment says. file: URLs are read as libcurl reads them (file:///path); http: and https:
// need a 2xx answer (after at most limits.maxRedirects redirects to http: or https:); data: URLs
// are decoded here (percent-encoded or base64). Any other scheme is an error. The text is
// returned as UTF-8: a leading UTF-8 byte order mark is dropped, and a body that is not valid
// UTF-8 is read as ISO-8859-1, as scripts served without a charset usually are. Safe to call from
// several threads at once; blocks for at most about limits.timeout.
FetchResult fetchScript(const std::string& url, const FetchLimits& limits = {});

// Decodes a data: URL (RFC 2397): "data:[<media type>][;base64],<data>". The data is
// percent-decoded; with ";base64" (any case) it is then base64-decoded, ASCII white space
// ignored and the final padding optional. A fragment ("#...") is ignored. Returns false with
// `error` set on a malformed URL or when the decoded body exceeds `maxBytes`.
bool decodeDataUrl(std::string_view url, std::size_t maxBytes, std::string& body,
                   std::string& error);

// `url` as messages show it: without user name and password; a data: URL only as "a data: URL",
// since it is the script itself and may be long.
std::string displayUrl(const std::string& url);

// The local path of a file: URL (file:///path or file://localhost/path, percent-decoded), or ""
// for any other URL.
std::string localFilePath(const std::string& url);

// Reads the script file at `path` into `text` (as scriptText makes it) within `limits`
// (maxBytes, and timeout checked between reads). Refuses what is not a regular file, without
// waiting for it: a FIFO or a device could give any amount of text, or none for ever. Returns
// the cause of a failure ("not a regular file", "larger than N bytes", strerror's text), or "".
std::string readScriptFile(const std::string& path, const FetchLimits& limits, std::string& text);

// `bytes` as UTF-8 script text: without a leading byte order mark; read as ISO-8859-1 when it is
// not valid UTF-8.
std::string scriptText(std::string bytes);

}  // namespace webproxy::system::detail

#endif  // WEBPROXY_SRC_CONFIG_SCRIPT_FETCHER_H_
