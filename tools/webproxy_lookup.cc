// SPDX-License-Identifier: MIT
// webproxy-lookup: prints, for each URL, the proxy list that a provider gives.
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/command_line_settings.h"
#include "support/escape.h"
#include "support/json.h"
#include "support/utf8.h"
#include "webproxy/webproxy.h"
#ifdef QVWEBPROXY_WITH_SYSTEM
#include "webproxy/system/system.h"
#endif

namespace {

// Exit statuses, each with one meaning.
constexpr int kExitOk = 0;
constexpr int kExitSkipped = 1;  // a URL was not valid UTF-8, or its lookup failed
constexpr int kExitUsage = 2;    // the command line is wrong; nothing was looked up
constexpr int kExitFailure = 3;  // reading, writing or memory failed

constexpr const char* kHint = "Try 'webproxy-lookup --help' for more information.\n";

constexpr const char* kHelp =
    R"(Usage: webproxy-lookup [options] [URL...]

Prints, for each URL, the proxies to try in order: the URL, a tab, then the
usable records as host:port separated by blanks (IPv6 hosts in brackets), or
DIRECT when there is none. A record with an empty host is not usable and left
out. In the URL and the hosts, a backslash is written \\, a tab \t, a line
feed \n, a carriage return \r, another control character (NUL included) or
DEL \xHH; in a host, a blank too, and a host that reads DIRECT as \x44IRECT.
So each URL gives exactly one line of two columns.

With no URL arguments, reads URLs from standard input, one per line (LF or
CRLF); lines that are empty or hold only blanks and tabs are skipped, and a
UTF-8 byte order mark at the start is ignored. Each line's answer is written
and flushed before the next line is read. Input and output are UTF-8.

With none of the settings options below, the library's default provider
answers (it has no settings, so every URL goes DIRECT). Any of them makes a
settings source from the command line instead; the others stay empty, which
means "not configured".

Settings:
  --manual LIST        the manual server list, a proxy list string such as
                       "http=proxy.example:3128 direct.example:8080"
  --auto-detect URL    the auto-detect URL; enables automatic detection
  --auto-config URL    the auto-config URL; enables the configuration script
  --answer LIST        what the settings source answers for any URL when an
                       automatic type asks (stands in for script evaluation;
                       needs --auto-detect or --auto-config to be heard)

System configuration:
  --system             this machine's proxy configuration instead
                       (environment, GNOME or KDE), one source for the whole
                       run that follows changes of the desktop's settings,
                       the script and the network by itself (URLs read later
                       from standard input get the new answers), with PAC
                       scripts fetched and run and
                       auto-detection by DNS; what goes wrong there (an
                       unreadable setting, a failed fetch or script) is told
                       on standard error. Prints the typed answer: after the
                       tab, each item as the proxy URL a client takes,
                       separated by blanks: http://HOST:PORT,
                       https://HOST:PORT, socks4://, socks4a://, socks5://,
                       socks5h://, and direct:// (IPv6 hosts in brackets,
                       never any credentials; escaped as hosts are)
  --show-settings      with --system: print which configuration was read and
                       its three settings, one "name<TAB>value" a line (names
                       source, auto-detect-url, auto-config-url,
                       manual-server-list; values escaped as URLs are), and
                       exit

Output:
  --json               one JSON object per line instead, with every record
                       the provider gives, usable or not:
                       {"url":"...","proxies":[{"host":"...","port":3128}]}
                       with --system, every item with its kind (http https
                       socks4 socks4a socks5 socks5h direct) and the user
                       when one is configured (never a password):
                       {"url":"...","proxies":[{"kind":"http","host":"...",
                       "port":3128,"user":"..."},{"kind":"direct"}]}
                       and, when the answer is a fallback (the
                       environment's, for desktop settings that cannot be
                       read; direct, for a script that failed), why:
                       "failure" after "proxies", one of
                       settings-unreadable fetch-failed load-failed
                       evaluation-timeout evaluation-error bad-answer

  -h, --help           print this help and exit
  --version            print the library's version and exit
  --                   every later argument is a URL

Options take their value as the next argument or after "=" (--manual=LIST).
Exit status: 0 all looked up; 1 some URL skipped (not valid UTF-8, or its
lookup failed), the rest printed; 2 usage error; 3 read, write or memory
failure (the tool stops at the first).
)";

// Thrown when standard output takes no more: the tool stops there.
struct OutputFailure : std::runtime_error {
  OutputFailure() : std::runtime_error("error writing standard output") {}
};

// Writes `text` to standard output, or throws OutputFailure.
void emit(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::ferror(stdout)) {
    throw OutputFailure();
  }
}

void flushOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw OutputFailure();
}

struct Options {
  bool json = false;
  bool ownSettings = false;
  bool system = false;
  bool showSettings = false;
  cli::SettingsArguments settings;
  std::vector<int> urlArguments;  // positions in argv
};

// A command-line argument shown in a message: printable ASCII and valid UTF-8
// as they are, every other byte as \xNN, so a message never carries a raw
// control character or a broken sequence.
std::string printable(std::string_view text) {
  std::wstring wide;
  cli::Utf8Error error;
  const bool valid = cli::utf8ToWide(text, wide, error);
  std::string out;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte >= 0x20 && byte < 0x7F) || (valid && byte >= 0x80)) {
      out.push_back(ch);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

void printUsageError(const std::string& message) {
  std::fprintf(stderr, "webproxy-lookup: %s\n%s", message.c_str(), kHint);
}

std::string describe(const cli::Utf8Error& error) {
  return "not valid UTF-8 at byte " + std::to_string(error.offset + 1) + " (" + error.reason + ")";
}

// Fills `options` from the command line. Returns -1 to go on, or the status to
// exit with (after --help, --version or a usage error).
int parseArguments(int argc, char** argv, Options& options) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (optionsEnded || arg.empty() || arg.front() != '-') {
      options.urlArguments.push_back(i);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      emit(kHelp);
      return kExitOk;
    }
    if (arg == "--version") {
      emit(std::string("webproxy-lookup ") + WEBPROXY_VERSION_STRING + "\n");
      return kExitOk;
    }
    if (arg == "--json") {
      options.json = true;
      continue;
    }
    if (arg == "--system" || arg == "--show-settings") {
      (arg == "--system" ? options.system : options.showSettings) = true;
      continue;
    }

    const std::string_view name = arg.substr(0, arg.find('='));
    if (name == "--json" || name == "--help" || name == "--version" || name == "--system" ||
        name == "--show-settings") {
      printUsageError("option '" + std::string(name) + "' takes no value");
      return kExitUsage;
    }
    std::wstring* const target = options.settings.forOption(name);
    if (target == nullptr) {
      printUsageError("unknown option '" + printable(arg) + "'");
      return kExitUsage;
    }
    std::string_view value;
    int valuePosition = i;
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < argc) {
      valuePosition = ++i;
      value = argv[i];
    } else {
      printUsageError("option '" + std::string(name) + "' needs a value");
      return kExitUsage;
    }
    cli::Utf8Error error;
    if (!cli::utf8ToWide(value, *target, error)) {
      printUsageError("argument " + std::to_string(valuePosition) + " (value of " +
                      std::string(name) + "): " + describe(error));
      return kExitUsage;
    }
    options.ownSettings = true;
  }
  if (options.system && options.ownSettings) {
    printUsageError("--system reads this machine's settings: it takes no settings options");
    return kExitUsage;
  }
  if (options.showSettings && !options.system) {
    printUsageError("--show-settings needs --system");
    return kExitUsage;
  }
  if (options.showSettings && (options.json || !options.urlArguments.empty())) {
    printUsageError("--show-settings takes no URL and no --json");
    return kExitUsage;
  }
#ifndef QVWEBPROXY_WITH_SYSTEM
  if (options.system) {
    printUsageError("--system: this build has no system companion library");
    return kExitUsage;
  }
#endif
  return -1;
}

#ifdef QVWEBPROXY_WITH_SYSTEM
// The system source's diagnostics, on standard error after what was printed so far, escaped
// like URLs so that no message carries a raw control character.
void tellDiagnostic(const std::string& message) {
  std::fflush(stdout);  // a failure shows at the next write
  std::wstring wide;
  cli::Utf8Error error;
  std::string line = "webproxy-lookup: ";
  if (cli::utf8ToWide(message, wide, error)) {
    cli::appendEscaped(line, wide);
  } else {
    line += printable(message);
  }
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
}

webproxy::system::Options systemOptions() {
  webproxy::system::Options options;
  options.diagnostics = [](const webproxy::system::Diagnostic& diagnostic) {
    tellDiagnostic(diagnostic.message);
  };
  return options;
}

void showSettings() {
  const auto proxies = webproxy::system::SystemProxies::create(systemOptions());
  std::string out = "source\t";
  out += webproxy::system::name(proxies->source());
  const std::pair<const char*, std::wstring> settings[] = {
      {"auto-detect-url", proxies->getAutoDetectURL()},
      {"auto-config-url", proxies->getAutoConfigURL()},
      {"manual-server-list", proxies->getManualServerList()},
  };
  for (const auto& [name, value] : settings) {
    out += "\n";
    out += name;
    out += "\t";
    cli::appendEscaped(out, value);
  }
  out += "\n";
  emit(out);
}
#endif

// A record of text output. Its host is escaped, a blank included since blanks
// separate the records, and never reads as the DIRECT marker.
void appendRecord(std::string& out, const webproxy::ProxyInfo& proxy) {
  std::wstring_view host = proxy.getHost();
  const bool bracket = host.find(L':') != std::wstring_view::npos;
  if (bracket) out.push_back('[');
  if (host == L"DIRECT") {
    out += "\\x44";
    host.remove_prefix(1);
  }
  cli::appendEscaped(out, host, L" ");
  if (bracket) out.push_back(']');
  out.push_back(':');
  out += std::to_string(proxy.getPort());
}

void appendJsonLine(std::string& out, const std::wstring& url,
                    const std::vector<webproxy::ProxyInfo>& proxies) {
  out += "{\"url\":";
  cli::appendJsonString(out, url);
  out += ",\"proxies\":[";
  for (std::size_t k = 0; k < proxies.size(); ++k) {
    if (k != 0) out.push_back(',');
    out += "{\"host\":";
    cli::appendJsonString(out, proxies[k].getHost());
    out += ",\"port\":";
    out += std::to_string(proxies[k].getPort());
    out.push_back('}');
  }
  out += "]}\n";
}

#ifdef QVWEBPROXY_WITH_SYSTEM
// Text from the configuration (UTF-8, mostly) as wide text; a byte that is no UTF-8 becomes
// U+FFFD, as the core does with such text.
std::wstring lossyWide(std::string_view text) {
  std::wstring out;
  std::wstring part;
  while (true) {
    cli::Utf8Error error;
    if (cli::utf8ToWide(text, part, error)) {
      return out + part;
    }
    cli::Utf8Error unused;
    cli::utf8ToWide(text.substr(0, error.offset), part, unused);
    out += part;
    out.push_back(L'\uFFFD');
    text.remove_prefix(error.offset + 1);
  }
}

// The typed answer: each item as its proxy URL without credentials, escaped as hosts are (a
// blank too, since blanks separate the items).
void appendTypedTextLine(std::string& out, const std::wstring& url,
                         const std::vector<webproxy::system::Proxy>& proxies) {
  cli::appendEscaped(out, url);
  out.push_back('\t');
  for (std::size_t k = 0; k < proxies.size(); ++k) {
    if (k != 0) out.push_back(' ');
    cli::appendEscaped(out, lossyWide(webproxy::system::toUrl(proxies[k])), L" ");
  }
  out.push_back('\n');
}

// A fallback answer also names its failure ("failure":"fetch-failed", ...); a fail-closed
// answer (no item at all) cannot occur here, since the tool never sets Options::failClosed.
void appendTypedJsonLine(std::string& out, const std::wstring& url,
                         const webproxy::system::Answer& answer) {
  const std::vector<webproxy::system::Proxy>& proxies = answer.proxies;
  out += "{\"url\":";
  cli::appendJsonString(out, url);
  out += ",\"proxies\":[";
  for (std::size_t k = 0; k < proxies.size(); ++k) {
    const webproxy::system::Proxy& proxy = proxies[k];
    if (k != 0) out.push_back(',');
    out += "{\"kind\":";
    cli::appendJsonString(out, lossyWide(webproxy::system::urlScheme(proxy.kind)));
    if (proxy.kind != webproxy::pac::ProxyKind::Direct) {
      out += ",\"host\":";
      cli::appendJsonString(out, lossyWide(proxy.host));
      out += ",\"port\":";
      out += std::to_string(proxy.port);
      if (!proxy.user.empty()) {
        out += ",\"user\":";
        cli::appendJsonString(out, lossyWide(proxy.user));
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
  if (answer.fallback()) {
    out += ",\"failure\":";
    cli::appendJsonString(out, lossyWide(webproxy::system::name(answer.failure)));
  }
  out += "}\n";
}
#endif

void appendTextLine(std::string& out, const std::wstring& url,
                    const std::vector<webproxy::ProxyInfo>& proxies) {
  cli::appendEscaped(out, url);
  out.push_back('\t');
  bool any = false;
  for (const webproxy::ProxyInfo& proxy : proxies) {
    if (proxy.getHost().empty()) continue;  // nothing a client can use
    if (any) out.push_back(' ');
    appendRecord(out, proxy);
    any = true;
  }
  if (!any) out += "DIRECT";
  out.push_back('\n');
}

class Lookup {
 public:
  Lookup(std::shared_ptr<webproxy::ProxyProvider> provider, bool json)
      : provider_(std::move(provider)), json_(json) {}
#ifdef QVWEBPROXY_WITH_SYSTEM
  Lookup(std::shared_ptr<const webproxy::system::SystemProxies> system, bool json)
      : system_(std::move(system)), json_(json) {}
#endif

  // Whether each line is flushed as soon as it is written (for input read line by line).
  void flushEachLine(bool flush) { flushEach_ = flush; }

  // Looks up one URL given as UTF-8 bytes and prints its line; `where` names
  // its origin ("line 3", "argument 2") in messages.
  void run(std::string_view bytes, const std::string& where) {
    cli::Utf8Error error;
    if (!cli::utf8ToWide(bytes, url_, error)) {
      skip(where + ": " + describe(error));
      return;
    }
    line_.clear();
    try {
#ifdef QVWEBPROXY_WITH_SYSTEM
      if (system_) {
        const webproxy::system::Answer answer = system_->lookup(bytes);
        if (json_) {
          appendTypedJsonLine(line_, url_, answer);
        } else {
          appendTypedTextLine(line_, url_, answer.proxies);
        }
      }
#endif
      if (provider_) {
        const std::vector<webproxy::ProxyInfo>& proxies = provider_->getProxyListForUrl(url_);
        (json_ ? appendJsonLine : appendTextLine)(line_, url_, proxies);
      }
    } catch (const std::bad_alloc&) {
      throw;  // not this URL's fault: the tool stops
    } catch (const std::exception& e) {
      skip(where + ": lookup failed: " + e.what());
      return;
    }
    emit(line_);
    if (flushEach_) flushOutput();
  }

  bool skippedAny() const { return skipped_; }

 private:
  void skip(const std::string& message) {
    // Keeps what was printed so far in order with the message.
    flushOutput();
    std::fprintf(stderr, "webproxy-lookup: %s; skipped\n", message.c_str());
    skipped_ = true;
  }

  std::shared_ptr<webproxy::ProxyProvider> provider_;
#ifdef QVWEBPROXY_WITH_SYSTEM
  std::shared_ptr<const webproxy::system::SystemProxies> system_;
#endif
  bool json_;
  bool flushEach_ = false;
  bool skipped_ = false;
  std::wstring url_;
  std::string line_;
};

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

int run(int argc, char** argv) {
  Options options;
  const int status = parseArguments(argc, argv, options);
  if (status >= 0) return status;

  std::unique_ptr<Lookup> lookupPointer;
#ifdef QVWEBPROXY_WITH_SYSTEM
  if (options.showSettings) {
    showSettings();
    return kExitOk;
  }
  if (options.system) {
    // One source for the whole run, live: it follows changes of the settings, a script and
    // the network by itself, and a script is not fetched again for each URL.
    lookupPointer =
        std::make_unique<Lookup>(std::shared_ptr<const webproxy::system::SystemProxies>(
                                     webproxy::system::SystemProxies::create(systemOptions())),
                                 options.json);
  }
#endif
  if (!lookupPointer) {
    std::shared_ptr<webproxy::ProxyProvider> provider;
    if (options.ownSettings) {
      provider = std::make_shared<webproxy::ProxyProvider>(
          std::make_shared<cli::CommandLineSettings>(std::move(options.settings)),
          std::vector<std::shared_ptr<webproxy::ProxyTypeIntf>>());
    } else {
      provider = webproxy::createProxyProvider();
    }
    lookupPointer = std::make_unique<Lookup>(std::move(provider), options.json);
  }
  Lookup& lookup = *lookupPointer;

  if (!options.urlArguments.empty()) {
    for (const int position : options.urlArguments) {
      lookup.run(argv[position], "argument " + std::to_string(position));
    }
  } else {
    // A client may write a URL, wait for its answer and only then write the next.
    lookup.flushEachLine(true);
    std::ios::sync_with_stdio(false);
    // A failed read throws, and so does a failed allocation inside getline,
    // which would otherwise pass for a read error.
    std::cin.exceptions(std::ios::badbit);
    std::string line;
    try {
      for (unsigned long number = 1; std::getline(std::cin, line); ++number) {
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (isBlank(line)) continue;
        lookup.run(line, "line " + std::to_string(number));
      }
    } catch (const std::ios_base::failure&) {
      std::fputs("webproxy-lookup: error reading standard input\n", stderr);
      return kExitFailure;
    }
  }
  return lookup.skippedAny() ? kExitSkipped : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int status = run(argc, argv);
    flushOutput();
    return status;
  } catch (const OutputFailure&) {
    std::fputs("webproxy-lookup: error writing standard output\n", stderr);
  } catch (const std::bad_alloc&) {
    std::fputs("webproxy-lookup: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "webproxy-lookup: %s\n", e.what());
  }
  return kExitFailure;
}
