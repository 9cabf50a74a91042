// SPDX-License-Identifier: MIT
// Script fetching: libcurl (loaded at the first fetch over the network), local files, data: URLs.
#include "config/script_fetcher.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/dynamic_library.h"

namespace webproxy::system::detail {
namespace {

// Only `text` is folded to lower case, and only its ASCII letters, so `prefix` must be given in
// lower case or it never matches.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
           return (t >= 'A' && t <= 'Z' ? t + ('a' - 'A') : t) == p;
         });
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as browsers do it: a '%' not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%4" at the end is copied as it is, while "%41"
    // becomes 'A' (4 * 16 + 1 = 65).
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Forgiving base64: white space skipped, padding optional but never in the middle.
bool base64Decode(std::string_view text, std::string& out) {
  std::string digits;
  digits.reserve(text.size());
  for (const char c : text) {
    if (!isAsciiSpace(c)) digits += c;
  }
  // Padding is taken off only when it completes a group of four, and at most two signs of it. Any
  // '=' left after this has no base64 value and fails the decoding below.
  if (digits.size() % 4 == 0) {
    for (int i = 0; i < 2 && !digits.empty() && digits.back() == '='; ++i) digits.pop_back();
  }
  // One digit over a multiple of four carries 6 bits, too few for a byte.
  if (digits.size() % 4 == 1) return false;
  out.clear();
  out.reserve(digits.size() / 4 * 3 + 2);
  // Each digit adds 6 bits at the low end, and a byte is taken out once 8 are waiting. "QUI="
  // loses its padding, and its three digits give 18 bits: 'A', 'B' and 2 left over, which are
  // dropped. Bits already used are shifted out of the top of `buffer`, harmless as it is unsigned.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : digits) {
    const int value = base64Value(c);
    if (value < 0) return false;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return true;
}

// Strict check that decides in scriptText() whether the bytes are kept or converted. Each sequence
// is decoded to its code point, so that overlong forms, surrogates and values above 0x10FFFF are
// refused as well as broken sequences. Empty text is valid.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      min = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    // The mask keeps the payload bits of the lead byte: for length 3 it is 0xFF >> 4 = 0x0F. E2 82
    // AC then gives 2, 0x82 and finally 0x20AC.
    std::uint32_t code = lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // `min` catches what the lead byte alone does not: E0 80 80 has a valid shape but decodes to
    // 0, below 0x800.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// What fetchWithCurl() shares with appendBody() during a transfer. `body` never grows beyond
// `maxBytes`; `tooLarge` tells a stop at that limit from other write errors.
struct Sink {
  std::string body;
  std::size_t maxBytes = 0;
  bool tooLarge = false;
};

// libcurl's write callback, which may run many times for one body. Any return value other than the
// number of bytes offered makes libcurl abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  // Subtracting instead of adding avoids overflow, and cannot wrap because `body` is never longer
  // than `maxBytes`. With a limit of 100 and 90 bytes held, a chunk of 10 is taken and one of 11
  // refused.
  if (bytes > sink->maxBytes - sink->body.size()) {
    sink->tooLarge = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  // An exception from a failed allocation must not pass through libcurl's C frames, so it becomes
  // a write error.
  try {
    sink->body.append(data, bytes);
  } catch (...) {
    return 0;
  }
  return bytes;
}

// libcurl's entry points, loaded at the first fetch that needs them: a host that never
// fetches a script over the network never maps libcurl and the thirty-odd libraries it needs.
struct Curl {
  CURLcode (*globalInit)(long) = nullptr;
  CURL* (*easyInit)() = nullptr;
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easyPerform)(CURL*) = nullptr;
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easyCleanup)(CURL*) = nullptr;
  const char* (*easyStrerror)(CURLcode) = nullptr;
  std::string error;  // why libcurl cannot be used; empty when it can
};

// Loaded once per process and never unloaded, as curl_global_init wants.
Curl loadCurl() {
  Curl curl;
  DynamicLibrary library("libcurl.so.4");
  library.bind("curl_global_init", curl.globalInit);
  library.bind("curl_easy_init", curl.easyInit);
  library.bind("curl_easy_setopt", curl.easySetopt);
  library.bind("curl_easy_perform", curl.easyPerform);
  library.bind("curl_easy_getinfo", curl.easyGetinfo);
  library.bind("curl_easy_cleanup", curl.easyCleanup);
  library.bind("curl_easy_strerror", curl.easyStrerror);
  curl.error = library.error();
  // `globalInit` is called only when no loading error was reported, as the pointer may otherwise
  // still be null.
  if (curl.error.empty() && curl.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    curl.error = "libcurl failed to initialise";
  }
  return curl;
}

// The static is initialised once even when several threads make their first fetch together. A
// failure is kept too: later fetches report the same error without another attempt to load.
const Curl& curlApi() {
  static const Curl kLoaded = loadCurl();
  return kLoaded;
}

// The URL goes through displayUrl(), which keeps user information and the contents of data: URLs
// out of this part of the message.
FetchResult failure(const std::string& url, const std::string& cause) {
  FetchResult result;
  result.error = "fetching " + displayUrl(url) + ": " + cause;
  return result;
}

// Runs one blocking transfer on a handle of its own. Errors are sorted so that the limits set by
// the caller get a message naming the limit, and the rest get libcurl's own text.
FetchResult fetchWithCurl(const std::string& url, const FetchLimits& limits) {
  const Curl& api = curlApi();
  if (!api.error.empty()) return failure(url, api.error);
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easyInit(), api.easyCleanup);
  if (!curl) return failure(url, "libcurl failed to initialise");
  CURL* handle = curl.get();
  Sink sink;
  sink.maxBytes = limits.maxBytes;
  char errorText[CURL_ERROR_SIZE] = "";
  // Kept between 1 ms and 86400000 ms (24 hours). libcurl reads 0 as no time limit, so a timeout
  // of 0 is raised to 1, and the upper bound lets the value fit a 32-bit long.
  const long timeoutMs = static_cast<long>(std::max<std::chrono::milliseconds::rep>(
      1, std::min<std::chrono::milliseconds::rep>(limits.timeout.count(), 86400000)));
  // The chain stops at the first option refused, so no transfer starts with only some of its
  // limits in place. A file: URL is accepted as the starting point but not as the target of a
  // redirect, so a server cannot point the fetch at a local file. NOSIGNAL keeps libcurl from
  // using signals for timeouts, which matters in a process with several threads.
  const bool set =
      api.easySetopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      api.easySetopt(handle, CURLOPT_PROTOCOLS_STR, "file,http,https") == CURLE_OK &&
      api.easySetopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      api.easySetopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      api.easySetopt(handle, CURLOPT_MAXREDIRS, limits.maxRedirects) == CURLE_OK &&
      // The script says which proxy to use, so fetching it through one would be circular; an
      // empty proxy and a no-proxy list of "*" also override the proxy environment variables.
      api.easySetopt(handle, CURLOPT_PROXY, "") == CURLE_OK &&
      api.easySetopt(handle, CURLOPT_NOPROXY, "*") == CURLE_OK &&
      api.easySetopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      api.easySetopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK &&
      api.easySetopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes)) ==
          CURLE_OK &&
      api.easySetopt(handle, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
      api.easySetopt(handle, CURLOPT_USERAGENT, "qvwebproxy") == CURLE_OK &&
      api.easySetopt(handle, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK &&
      api.easySetopt(handle, CURLOPT_WRITEFUNCTION, appendBody) == CURLE_OK &&
      api.easySetopt(handle, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  if (!set) return failure(url, "libcurl refused an option");

  const CURLcode code = api.easyPerform(handle);
  // `tooLarge` is looked at first because libcurl reports that stop as a plain write error. The
  // other code comes when the size is known to exceed the limit without appendBody() having
  // refused anything.
  if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return failure(url, "larger than " + std::to_string(limits.maxBytes) + " bytes");
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return failure(url, "not done within " + std::to_string(timeoutMs) + " ms");
  }
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    return failure(url, "more than " + std::to_string(limits.maxRedirects) + " redirects");
  }
  if (code != CURLE_OK) {
    std::string cause = api.easyStrerror(code);
    if (errorText[0] != '\0') cause += std::string(" (") + errorText + ")";
    return failure(url, cause);
  }
  // The scheme of the last URL, after redirects: file: has no status.
  char* scheme = nullptr;
  api.easyGetinfo(handle, CURLINFO_SCHEME, &scheme);
  // The prefix also matches https, in either case of letters. libcurl counts a 404 page as a
  // successful transfer, so without this check its text would be taken for a script.
  if (scheme != nullptr && startsWithNoCase(scheme, "http")) {
    long status = 0;
    api.easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      return failure(url, "HTTP status " + std::to_string(status) + ", not 2xx");
    }
  }
  FetchResult result;
  result.ok = true;
  result.text = scriptText(std::move(sink.body));
  return result;
}

}  // namespace

// Takes the URL apart in order: scheme, fragment, media type up to the first comma, data. `body`
// is assigned only on success; on failure `error` holds the cause, without the URL.
bool decodeDataUrl(std::string_view url, std::size_t maxBytes, std::string& body,
                   std::string& error) {
  if (!startsWithNoCase(url, "data:")) {
    error = "not a data: URL";
    return false;
  }
  url.remove_prefix(5);
  if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    url = url.substr(0, hash);
  }
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) {
    error = "a data: URL without a comma";
    return false;
  }
  std::string_view mediaType = url.substr(0, comma);
  while (!mediaType.empty() && isAsciiSpace(mediaType.back())) mediaType.remove_suffix(1);
  bool base64 = false;
  // "base64" counts only as the last parameter, after a ';' with optional white space between:
  // "text/plain; base64" is encoded, while a media type of just "base64" is not.
  if (mediaType.size() >= 6 && startsWithNoCase(mediaType.substr(mediaType.size() - 6), "base64")) {
    std::string_view rest = mediaType.substr(0, mediaType.size() - 6);
    while (!rest.empty() && isAsciiSpace(rest.back())) rest.remove_suffix(1);
    base64 = !rest.empty() && rest.back() == ';';
  }
  // Percent-decoding comes before base64, so padding written as %3D is seen as '='.
  std::string data = percentDecode(url.substr(comma + 1));
  if (base64) {
    std::string decoded;
    if (!base64Decode(data, decoded)) {
      error = "a data: URL with malformed base64";
      return false;
    }
    data = std::move(decoded);
  }
  // The limit applies to the decoded data, not to the longer encoded text.
  if (data.size() > maxBytes) {
    error = "a data: URL larger than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  body = std::move(data);
  return true;
}

std::string displayUrl(const std::string& url) {
  if (startsWithNoCase(url, "data:")) return "a data: URL";
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return url;
  const std::size_t authorityStart = schemeEnd + 3;
  const std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  // The search runs backwards from the end of the authority. An '@' in the path is therefore
  // ignored, and a password that itself contains '@' is removed whole.
  const std::size_t at =
      url.rfind('@', authorityEnd == std::string::npos ? url.size() : authorityEnd);
  if (at == std::string::npos || at < authorityStart) return url;
  return url.substr(0, authorityStart) + url.substr(at + 1);
}

std::string localFilePath(const std::string& url) {
  if (!startsWithNoCase(url, "file://")) return {};
  std::string_view rest = std::string_view(url).substr(7);
  // Removes 9 characters, not 10, so that the slash after "localhost" stays as the start of the
  // path.
  if (startsWithNoCase(rest, "localhost/")) rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return {};  // another host's file
  // The query and fragment are cut before decoding, so a file name may hold a '?' written as %3F.
  rest = rest.substr(0, rest.find_first_of("?#"));
  return percentDecode(rest);
}

// Gives the text as UTF-8 whatever the source. A leading byte order mark is dropped; bytes that
// are not valid UTF-8 as a whole are read as Latin-1, where each byte is its own code point.
std::string scriptText(std::string bytes) {
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  if (isValidUtf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      // Two bytes are enough for code points up to 0xFF: 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29,
      // that is C3 A9.
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

// Returns the cause of a failure, or an empty string on success; `text` is set only on success.
std::string readScriptFile(const std::string& path, const FetchLimits& limits, std::string& text) {
  // Not blocking in open: a FIFO without a writer would wait for one; it is refused below.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } const file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  const int fd = file.fd;
  if (fd < 0) return std::strerror(errno);
  struct stat info {};
  // Asked of the open descriptor, not the path, so the answer is about the very file read below
  // even if the path is replaced meanwhile.
  if (fstat(fd, &info) != 0) return std::strerror(errno);
  // A device or a FIFO could give any amount of text, or none for ever.
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  const auto tooLarge = [&limits] {
    return "larger than " + std::to_string(limits.maxBytes) + " bytes";
  };
  if (static_cast<std::uint64_t>(info.st_size) > limits.maxBytes) return tooLarge();
  // Checked as the text arrives: a file may grow while it is read, and one on a slow file
  // system is given up between reads after the time limit.
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    // `bytes` never exceeds the limit, so the subtraction cannot wrap.
    if (static_cast<std::size_t>(got) > limits.maxBytes - bytes.size()) return tooLarge();
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (std::chrono::steady_clock::now() > deadline) {
      return "reading took longer than " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count()) +
             " s";
    }
  }
  text = scriptText(std::move(bytes));
  return "";
}

// Picks the way to read by scheme: data: is decoded in place, a local file is read directly, and
// the rest goes to libcurl. Local files are tried before libcurl so that they do not cause it to
// be loaded. Each way passes its bytes through scriptText().
FetchResult fetchScript(const std::string& url, const FetchLimits& limits) {
  if (startsWithNoCase(url, "data:")) {
    FetchResult result;
    std::string body;
    if (!decodeDataUrl(url, limits.maxBytes, body, result.error)) {
      result.error = "reading " + result.error;
      return result;
    }
    result.ok = true;
    result.text = scriptText(std::move(body));
    return result;
  }
  // Checked before anything is opened or loaded, so a bare path or another scheme fails here with
  // a clear message.
  if (!startsWithNoCase(url, "file:") && !startsWithNoCase(url, "http:") &&
      !startsWithNoCase(url, "https:")) {
    return failure(url, "only file:, http:, https: and data: script URLs are fetched");
  }
  if (const std::string path = localFilePath(url); !path.empty()) {
    FetchResult result;
    if (const std::string cause = readScriptFile(path, limits, result.text); !cause.empty()) {
      return failure(url, "cannot read " + path + ": " + cause);
    }
    result.ok = true;
    return result;
  }
  return fetchWithCurl(url, limits);
}

}  // namespace webproxy::system::detail
