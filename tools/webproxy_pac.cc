// SPDX-License-Identifier: MIT
// webproxy-pac: evaluates a proxy auto-config script for URLs and prints the script's answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/script_fetcher.h"
#include "support/escape.h"
#include "support/json.h"
#include "support/utf8.h"
#include "webproxy/pac/pac.h"
#include "webproxy/version.h"

namespace {

// Exit statuses, each with one meaning.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;     // some evaluation failed (or a URL was not UTF-8)
constexpr int kExitUsage = 2;      // the command line is wrong; nothing was evaluated
constexpr int kExitNoScript = 3;   // the script could not be fetched, read or compiled
constexpr int kExitIoFailure = 4;  // reading input, writing output or memory failed

// What fetching a script may take.
constexpr long kMaxScriptBytes = 1L << 20;
// readScript hands this limit, with the two beside it, to the URL fetch and to the plain file read
// alike.
constexpr long kFetchTimeoutMs = 15000;
constexpr long kMaxRedirects = 5;

constexpr const char* kHint = "Try 'webproxy-pac --help' for more information.\n";

// A raw string, so the backslashes below print exactly as typed. A closing parenthesis directly
// followed by a double quote would end it early.
constexpr const char* kHelp =
    R"(Usage: webproxy-pac [options] SCRIPT [URL...]

Evaluates the proxy auto-config script SCRIPT for each URL and prints one line
per URL: the URL, a tab, then the script's answer as it gave it. SCRIPT is the
path of a regular file, or a file:, http:, https: or data: URL (fetched
directly, never through a proxy; at most 5 redirects; any status but 2xx
fails); either way at most 1 MiB and 15 s, and a text that is not UTF-8 is
read as ISO-8859-1. With no URL arguments, reads URLs from standard input, one
per line (LF or CRLF); lines that are empty or hold only blanks and tabs are
skipped. Text is UTF-8; in
text output a backslash, tab, line feed or carriage return is written \\, \t,
\n, \r and any other control character \xHH.

The script runs in a sandboxed helper process: no file, network or process
access; its DNS questions are answered here. The text of its alert() calls goes
to standard error.

Options:
  --my-ip ADDR         what myIpAddress() and myIpAddressEx() return
                       (default: the address of this machine's default route)
  --resolve NAME=ADDR[,ADDR...]
                       what the DNS functions and isInNet see for NAME;
                       repeatable. Once given, names not pinned do not resolve
                       (no real DNS at all)
  --time YYYY-MM-DDTHH:MM:SS[Z]
                       the moment the date and time functions and the script's
                       Date see: local time (from TZ), or UTC with the trailing
                       Z (default: now)
  --timeout MS         the limit of one evaluation, and of loading the script
                       (default: 1000 for an evaluation, 5000 for loading)
  --full-urls          hand the script URLs whole (by default https: and wss:
                       URLs are cut to scheme://host:port/, and credentials are
                       removed from every URL)
  --list               print the answer as the library's proxy list string
  --json               one JSON object per line instead:
                       {"url":"...","answer":"...","proxies":[{"type":"PROXY",
                       "host":"...","port":3128}],"list":"..."}
  -h, --help           print this help and exit
  --version            print the version and exit
  --                   every later argument is SCRIPT or a URL

Options take their value as the next argument or after "=" (--my-ip=ADDR).
Exit status: 0 every URL evaluated; 1 some evaluation failed (the URL is named
on standard error and gets no output line); 2 usage error; 3 the script could
not be loaded (fetched, read or compiled); 4 reading, writing or memory failed.
)";

// Text prints the script's answer itself, List the proxy list built from the parsed answer, and
// Json both together with the parsed items.
enum class Format { Text, List, Json };

// Filled by parseArguments. The engine member is passed on to Engine::load as a whole, so the
// settings for the engine must be in it before that call.
struct Arguments {
  Format format = Format::Text;
  webproxy::pac::Options engine;
  // Addresses by name, collected over all --resolve options. parseArguments turns them into a
  // resolver once the whole command line has been read.
  std::map<std::string, std::vector<std::string>> pinned;
  bool pin = false;
  std::string script;
  std::vector<int> urlArguments;  // positions in argv
};

// `text` with every control character escaped (as the other tools write text), so that one
// output line stays one line whatever the script answers; a byte that is not part of valid
// UTF-8 (only command-line arguments can hold one) is written \xHH as well.
std::string escaped(std::string_view text) {
  std::string out;
  std::wstring wide;
  cli::Utf8Error error;
  // Text that converts as a whole is escaped character by character. One invalid byte sends the
  // entire text through the byte loop below, where non-ASCII bytes that were valid become \xHH
  // too.
  if (cli::utf8ToWide(text, wide, error)) {
    cli::appendEscaped(out, wide);
    return out;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    // char may be signed, so a byte such as 0xE9 could be negative. The cast makes the range test
    // and the shift see 233, which is written as \xe9: high half 14, low half 9.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7F && ch != '\\') {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

// Prints the message as it stands, so callers pass text from the command line through escaped()
// first, or use an option name already matched against a known one.
void printUsageError(const std::string& message) {
  std::fprintf(stderr, "webproxy-pac: %s\n%s", message.c_str(), kHint);
}

bool isAddress(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, and an IPv4 address needs four. The parsed bytes are
  // dropped, as just the verdict matters. inet_pton takes numeric addresses and looks up no names,
  // so a host name is refused.
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Reads a decimal number of exactly `digits` digits at text[at].
bool readDigits(std::string_view text, std::size_t at, std::size_t digits, int& value) {
  if (at + digits > text.size()) return false;
  // value is reset here and built up digit by digit, so after a false return it may hold part of a
  // number and must not be used.
  value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// YYYY-MM-DDTHH:MM:SS as local time (TZ), or with a trailing Z as UTC. A local time that does not
// exist (skipped by a clock change) is refused.
bool parseTime(std::string_view text, std::chrono::system_clock::time_point& moment) {
  const bool utc = !text.empty() && text.back() == 'Z';
  if (utc) text.remove_suffix(1);
  int year, month, day, hour, minute, second;
  // The length test comes first, and || stops at the first true operand, so the fixed positions
  // after it are not read in a shorter text. A trailing Z has already been removed, which leaves
  // 19 characters for both forms.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || !readDigits(text, 0, 4, year) || !readDigits(text, 5, 2, month) ||
      !readDigits(text, 8, 2, day) || !readDigits(text, 11, 2, hour) ||
      !readDigits(text, 14, 2, minute) || !readDigits(text, 17, 2, second)) {
    return false;
  }
  std::tm fields{};
  // std::tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // A negative value lets mktime work out for itself whether daylight saving time applies at that
  // local time.
  fields.tm_isdst = -1;
  // The conversion rewrites the struct it is given, so it works on a copy and the fields as typed
  // stay available for the comparison below. For example, 2023-02-30 comes back as 2 March, and a
  // seconds value of 60 comes back as 0 in the next minute; both are refused.
  std::tm normalised = fields;
  const std::time_t seconds = utc ? timegm(&normalised) : std::mktime(&normalised);
  // -1 is the error value, but it is also the true result for 1969-12-31T23:59:59 UTC. UTC input
  // from that year therefore goes on to the field comparison instead of being refused here.
  if (seconds == static_cast<std::time_t>(-1) && !(utc && year == 1969)) return false;
  // The conversion normalises out-of-range fields; a date or time that moved did not exist.
  if (normalised.tm_year != fields.tm_year || normalised.tm_mon != fields.tm_mon ||
      normalised.tm_mday != fields.tm_mday || normalised.tm_hour != fields.tm_hour ||
      normalised.tm_min != fields.tm_min || normalised.tm_sec != fields.tm_sec) {
    return false;
  }
  moment = std::chrono::system_clock::from_time_t(seconds);
  return true;
}

bool parseMilliseconds(std::string_view text, std::chrono::milliseconds& value) {
  // Nine digits allow at most 999999999, so the sum below cannot overflow. Signs, blanks and units
  // fail the digit test.
  if (text.empty() || text.size() > 9) return false;
  long long n = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + (ch - '0');
  }
  // Refuses zero however it is written, "000" included.
  if (n == 0) return false;
  value = std::chrono::milliseconds(n);
  return true;
}

// Applies one option with a value. Returns an error message, or "" when it was applied.
std::string applyOption(std::string_view name, const std::string& value, Arguments& args) {
  if (name == "--my-ip") {
    if (!isAddress(value)) return "--my-ip: '" + escaped(value) + "' is not an IP address";
    args.engine.myIpAddress = value;
  } else if (name == "--resolve") {
    const std::size_t equals = value.find('=');
    // Refuses an empty name as well as a value with no equals sign. The first equals sign is the
    // separator.
    if (equals == 0 || equals == std::string::npos) {
      return "--resolve: '" + escaped(value) + "' is not NAME=ADDR[,ADDR...]";
    }
    // A name seen before yields its existing list, so repeating --resolve for one name adds
    // addresses to it and does not replace them.
    std::vector<std::string>& addresses = args.pinned[value.substr(0, equals)];
    std::size_t start = equals + 1;
    while (true) {
      const std::size_t comma = value.find(',', start);
      const std::string address = value.substr(start, comma - start);
      if (!isAddress(address)) {
        return "--resolve: '" + escaped(address) + "' is not an IP address";
      }
      addresses.push_back(address);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    args.pin = true;
  } else if (name == "--time") {
    std::chrono::system_clock::time_point moment;
    if (!parseTime(value, moment)) {
      return "--time: '" + escaped(value) + "' is not a valid YYYY-MM-DDTHH:MM:SS[Z]";
    }
    args.engine.now = moment;
  } else if (name == "--timeout") {
    std::chrono::milliseconds limit;
    if (!parseMilliseconds(value, limit)) {
      return "--timeout: '" + escaped(value) + "' is not a positive number of milliseconds";
    }
    // One value replaces both limits, although their defaults differ.
    args.engine.evaluationTimeout = limit;
    args.engine.loadTimeout = limit;
  } else {
    return "unknown option '" + escaped(name) + "'";
  }
  return "";
}

// Writes the help or version text: the status to exit with, kExitIoFailure when it could not be
// written.
int printed(const std::string& text) {
  // fputs may merely fill the buffer. The flush makes a failing output, such as a full disk, show
  // up while the exit status can still report it.
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::fputs("webproxy-pac: error writing standard output\n", stderr);
    return kExitIoFailure;
  }
  return kExitOk;
}

// Fills `args` from the command line. Returns -1 to go on, or the status to exit with (after
// --help, --version or a usage error).
int parseArguments(int argc, char** argv, Arguments& args) {
  bool optionsEnded = false;
  std::vector<int> positional;
  // Arguments are handled strictly from left to right: --help or --version ends the run as soon as
  // it is reached, but a usage error before it wins. Options may also follow SCRIPT or a URL.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" and an empty argument are too short to be options and count as positional.
    if (optionsEnded || arg.size() < 2 || arg.front() != '-') {
      positional.push_back(i);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      return printed(kHelp);
    }
    if (arg == "--version") {
      return printed(std::string("webproxy-pac ") + WEBPROXY_VERSION_STRING + "\n");
    }
    if (arg == "--full-urls") {
      args.engine.fullUrls = true;
      continue;
    }
    if (arg == "--list" || arg == "--json") {
      // When both formats are given, the last one wins.
      args.format = arg == "--list" ? Format::List : Format::Json;
      continue;
    }
    // Without an equals sign, find returns npos and name is the whole argument. name points into
    // argv, so it stays valid when i moves on to the value below.
    const std::string_view name = arg.substr(0, arg.find('='));
    // The plain forms of these options were handled above, so a match here means that a value was
    // attached, as in --json=x.
    if (name == "--full-urls" || name == "--list" || name == "--json" || name == "--help" ||
        name == "--version") {
      printUsageError("option '" + std::string(name) + "' takes no value");
      return kExitUsage;
    }
    // Checked before a value is looked for, so an unknown option is reported as unknown even when
    // it is the last argument.
    if (name != "--my-ip" && name != "--resolve" && name != "--time" && name != "--timeout") {
      printUsageError("unknown option '" + escaped(arg) + "'");
      return kExitUsage;
    }
    std::string value;
    if (name.size() < arg.size()) {
      value = std::string(arg.substr(name.size() + 1));
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like, even if it begins with a dash, and moves i
      // so that the loop does not treat it as an argument of its own.
      value = argv[++i];
    } else {
      printUsageError("option '" + std::string(name) + "' needs a value");
      return kExitUsage;
    }
    const std::string error = applyOption(name, value, args);
    if (!error.empty()) {
      printUsageError(error);
      return kExitUsage;
    }
  }
  if (positional.empty()) {
    printUsageError("no SCRIPT given");
    return kExitUsage;
  }
  args.script = argv[positional.front()];
  args.urlArguments.assign(positional.begin() + 1, positional.end());
  // Done after the loop so that the resolver gets the names of all --resolve options. Without any,
  // the engine options keep their default resolver.
  if (args.pin) args.engine.resolver = webproxy::pac::pinnedResolver(args.pinned);
  return -1;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The script's text from a path or a URL. Returns an error message naming the script, or "".
std::string readScript(const std::string& source, std::string& text) {
  webproxy::system::detail::FetchLimits limits;
  limits.maxBytes = static_cast<std::size_t>(kMaxScriptBytes);
  limits.timeout = std::chrono::milliseconds(kFetchTimeoutMs);
  limits.maxRedirects = kMaxRedirects;
  // The choice rests on the prefix alone. A local file whose name begins with one of these
  // prefixes has to be given with a directory in front, such as ./data:x.
  if (startsWith(source, "file:") || startsWith(source, "http:") || startsWith(source, "https:") ||
      startsWith(source, "data:")) {
    webproxy::system::detail::FetchResult fetched =
        webproxy::system::detail::fetchScript(source, limits);
    if (!fetched.ok) return fetched.error;
    text = std::move(fetched.text);
    return "";
  }
  std::string error = webproxy::system::detail::readScriptFile(source, limits, text);
  // The source is put in front of a file error here, while a fetch error above is passed on as it
  // came.
  return error.empty() ? error : source + ": " + error;
}

// Appends UTF-8 `text` as a JSON string; the caller has checked that it is UTF-8.
void appendJson(std::string& out, std::string_view text) {
  std::wstring wide;
  cli::Utf8Error error;
  // The result is not looked at. Evaluator::run meets the precondition for the URL and the answer
  // by converting both before it builds any output.
  cli::utf8ToWide(text, wide, error);
  cli::appendJsonString(out, wide);
}

std::string listOf(const webproxy::pac::ParsedAnswer& parsed) {
  return cli::wideToUtf8(webproxy::pac::toProxyList(parsed));
}

// Appends one complete object and its line feed. An answer with no parsed items gives an empty
// proxies array, and the list is computed from the same parsed items.
void appendJsonLine(std::string& out, std::string_view url,
                    const webproxy::pac::Evaluation& result) {
  out += "{\"url\":";
  appendJson(out, url);
  out += ",\"answer\":";
  appendJson(out, result.answer);
  out += ",\"proxies\":[";
  for (std::size_t k = 0; k < result.parsed.items.size(); ++k) {
    const webproxy::pac::ProxyItem& item = result.parsed.items[k];
    if (k != 0) out.push_back(',');
    out += R"({"type":")";
    // Written between the quotes without escaping, so the keyword must be text that needs none in
    // JSON. The host goes through appendJson instead.
    out += webproxy::pac::keyword(item.kind);
    out += R"(","host":)";
    appendJson(out, item.host);
    out += ",\"port\":";
    out += std::to_string(item.port);
    out.push_back('}');
  }
  out += "],\"list\":";
  appendJson(out, listOf(result.parsed));
  out += "}\n";
}

// Prints a result line or an error message for each URL and remembers whether anything went wrong.
// A failed evaluation does not stop later URLs; the caller asks for the totals at the end.
class Evaluator {
 public:
  Evaluator(const webproxy::pac::Engine& engine, Format format)
      : engine_(engine), format_(format) {}

  // Evaluates one URL given as bytes and prints its line; `where` names its origin ("line 3",
  // "argument 2") in messages.
  void run(std::string_view url, const std::string& where) {
    // Used just to check that text converts. The engine and the output code are given the original
    // bytes.
    std::wstring wide;
    cli::Utf8Error error;
    if (!cli::utf8ToWide(url, wide, error)) {
      // The offset counts from 0 and the message from 1, so a bad first byte is reported as byte
      // 1.
      fail(where + ": not valid UTF-8 at byte " + std::to_string(error.offset + 1) + " (" +
           error.reason + ")");
      return;
    }
    const webproxy::pac::Evaluation result = engine_.evaluate(url);
    if (!result.ok()) {
      fail(where + ": " + escaped(url) + ": " + webproxy::pac::describe(result.status) +
           (result.error.empty() ? "" : ": " + escaped(result.error)));
      return;
    }
    // The answer comes from the script, so it is checked as well before it reaches appendJson,
    // which relies on valid UTF-8.
    if (!cli::utf8ToWide(result.answer, wide, error)) {
      fail(where + ": " + escaped(url) + ": the answer is not valid UTF-8");
      return;
    }
    // The line is built completely before anything is written, so a URL that failed above leaves
    // no partial line in the output.
    line_.clear();
    if (format_ == Format::Json) {
      appendJsonLine(line_, url, result);
    } else {
      // Escaping turns a tab inside the URL into \t, so the first real tab on the line is the
      // separator.
      line_ += escaped(url);
      line_.push_back('\t');
      line_ += escaped(format_ == Format::List ? listOf(result.parsed) : result.answer);
      line_.push_back('\n');
    }
    // A short write is recorded here and not reported; run() checks the flag after each URL and
    // prints one message.
    if (std::fwrite(line_.data(), 1, line_.size(), stdout) != line_.size()) writeFailed_ = true;
  }

  bool failedAny() const { return failed_; }
  // The stream's error indicator stays set, so this also catches failures of the flushes in fail()
  // and in the alert handler, whose results are not checked.
  bool writeFailed() const { return writeFailed_ || std::ferror(stdout) != 0; }

 private:
  void fail(const std::string& message) {
    // Keeps what was printed so far in order with the message.
    std::fflush(stdout);
    std::fprintf(stderr, "webproxy-pac: %s\n", message.c_str());
    failed_ = true;
  }

  // Held by reference, so the engine must outlive this object. run() declares the engine first,
  // which means it is destroyed last.
  const webproxy::pac::Engine& engine_;
  Format format_;
  bool failed_ = false;
  bool writeFailed_ = false;
  std::string line_;
};

bool isBlank(std::string_view line) {
  // An empty line has no such character either, so it counts as blank.
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

int run(int argc, char** argv) {
  Arguments args;
  const int status = parseArguments(argc, argv, args);
  // Exit statuses are zero or more, so the -1 for "go on" cannot be mistaken for one.
  if (status >= 0) return status;

  std::string text;
  std::string error = readScript(args.script, text);
  if (!error.empty()) {
    std::fprintf(stderr, "webproxy-pac: %s\n", escaped(error).c_str());
    return kExitNoScript;
  }
  // alert() text goes to standard error, in order with the output; failures are reported below.
  args.engine.diagnostics = [](const webproxy::pac::Diagnostic& diagnostic) {
    // Other kinds are dropped because run() and the evaluator print failures themselves; passing
    // them on would report them twice. The handler is part of the options, so it has to be set
    // before Engine::load is called.
    if (diagnostic.kind != webproxy::pac::Diagnostic::Kind::Alert) return;
    std::fflush(stdout);
    std::fprintf(stderr, "webproxy-pac: alert: %s\n", escaped(diagnostic.message).c_str());
  };
  const std::unique_ptr<webproxy::pac::Engine> engine =
      webproxy::pac::Engine::load(text, args.script, args.engine, &error);
  if (!engine) {
    std::fprintf(stderr, "webproxy-pac: %s\n", escaped(error).c_str());
    return kExitNoScript;
  }

  Evaluator evaluator(*engine, args.format);
  if (!args.urlArguments.empty()) {
    for (const int position : args.urlArguments) {
      evaluator.run(argv[position], "argument " + std::to_string(position));
      // Once output is failing, further answers could not be delivered, so the remaining URLs are
      // not evaluated.
      if (evaluator.writeFailed()) break;
    }
  } else {
    // Lets std::cin do its own buffering, and has to come before the first read. It means C
    // functions must not read standard input alongside std::cin. Output goes through C stdio
    // throughout, so its order is unaffected.
    std::ios::sync_with_stdio(false);
    std::string line;
    for (unsigned long number = 1; std::getline(std::cin, line); ++number) {
      // getline removes the line feed but leaves the carriage return of a CRLF ending, which would
      // otherwise become part of the URL.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (isBlank(line)) continue;
      evaluator.run(line, "line " + std::to_string(number));
      if (evaluator.writeFailed()) break;
    }
    // The normal end of input also ends the loop, but without setting the bad state; that marks a
    // real read error.
    if (std::cin.bad()) {
      std::fputs("webproxy-pac: error reading standard input\n", stderr);
      return kExitIoFailure;
    }
  }
  // Output may still be buffered, so its last write can fail as late as this. A write failure
  // takes priority over failed evaluations in the exit status.
  if (std::fflush(stdout) != 0 || evaluator.writeFailed()) {
    std::fputs("webproxy-pac: error writing standard output\n", stderr);
    return kExitIoFailure;
  }
  return evaluator.failedAny() ? kExitFailed : kExitOk;
}

}  // namespace

// Turns exceptions that escape run() into a message and the I/O and memory status. bad_alloc is
// caught first because it derives from std::exception, and its message is a fixed text that needs
// no string to be built.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("webproxy-pac: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "webproxy-pac: %s\n", e.what());
  }
  return kExitIoFailure;
}
