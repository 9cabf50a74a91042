// SPDX-License-Identifier: MIT
// PAC evaluation: the engine (helper process included) beside pacparser on the same scripts and
// URLs in the same run, and beside the floor: one socket-pair round trip between two processes
// plus the same script evaluated inside one process by the same JavaScript engine (the js102
// shell running pac_runtime.js with natives written in JavaScript).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <pacparser.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "webproxy/pac/pac.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- Workloads ----------------------------------------------------------------------------------

struct Workload {
  std::string script;
  // The engine is given the URL alone and pacparser the URL with its host, so the two lists need
  // the same order and the same path through the script, not the same text.
  std::vector<std::string> urls;                        // what the engine evaluates
  std::vector<std::string> pacparserUrls;               // what pacparser evaluates (same shape)
  // Empty for a script that resolves nothing; pinnedResolver is then built from an empty map.
  std::map<std::string, std::vector<std::string>> dns;  // the engine's pinned names
};

std::string hostOf(const std::string& url) {
  const std::size_t start = url.find("://") + 3;
  return url.substr(start, url.find_first_of(":/", start) - start);
}

// About 20 rules of the kinds a corporate PAC file holds; no DNS.
Workload corporate(std::size_t urlCount) {
  Workload w;
  w.script = R"(function FindProxyForURL(url, host) {
  if (isPlainHostName(host)) return "DIRECT";
  if (localHostOrDomainIs(host, "intranet.corp.example")) return "DIRECT";
  if (localHostOrDomainIs(host, "wiki.corp.example")) return "DIRECT";
  if (dnsDomainIs(host, ".corp.example")) return "DIRECT";
  if (dnsDomainIs(host, ".lab.example")) return "PROXY lab-proxy.corp.example:3128";
  if (dnsDomainIs(host, ".partner.example")) return "PROXY partner-gw.corp.example:8080";
  if (shExpMatch(host, "*.cdn.example")) return "DIRECT";
  if (shExpMatch(url, "http://updates.*")) return "PROXY update-cache.corp.example:3128";
  if (shExpMatch(url, "*.iso")) return "PROXY bulk.corp.example:3128";
  if (shExpMatch(host, "*.bank.example")) return "DIRECT";
  if (shExpMatch(host, "mail.*")) return "PROXY mail-proxy.corp.example:8080";
  if (dnsDomainIs(host, ".video.example") || dnsDomainIs(host, ".stream.example"))
    return "PROXY media.corp.example:3128";
  if (shExpMatch(url, "https://*.login.example/*")) return "DIRECT";
  if (localHostOrDomainIs(host, "printer.corp.example")) return "DIRECT";
  if (dnsDomainIs(host, ".gov.example")) return "PROXY secure.corp.example:3128";
  if (shExpMatch(host, "*.test.example")) return "DIRECT";
  if (shExpMatch(host, "10.*") || shExpMatch(host, "192.168.*")) return "DIRECT";
  if (dnsDomainIs(host, ".ads.example")) return "PROXY 127.0.0.1:9";
  if (url.substring(0, 6) == "https:")
    return "PROXY secure.corp.example:3128; PROXY backup.corp.example:3128; DIRECT";
  return "PROXY proxy1.corp.example:3128; PROXY proxy2.corp.example:3128; DIRECT";
}
)";
  static const char* const kHosts[] = {
      "intranet",          "wiki.corp.example", "build.corp.example",     "a.lab.example",
      "x.partner.example", "img.cdn.example",   "updates.vendor.example", "www.bank.example",
      "mail.example.org",  "v.video.example",   "id.login.example",       "tax.gov.example",
      "10.1.2.3",          "t.ads.example",     "www.example.com",        "news.example.net",
      "shop.example.org",  "docs.example.io"};
  // A fixed seed, and plain % in place of a library distribution, give the same URLs at every run,
  // so engine, pacparser and floor work through one sequence. Changing the seed, or the order of
  // the two draws below, changes the mix of rules that are hit.
  std::mt19937 random(1);
  for (std::size_t i = 0; i < urlCount; ++i) {
    const std::string host = kHosts[random() % std::size(kHosts)];
    // About one URL in three is https; with no earlier match those reach the script's last test
    // and get the three-part answer that begins with secure.corp.example.
    const std::string scheme = random() % 3 == 0 ? "https://" : "http://";
    // The index in the path makes every URL distinct, even when host and scheme repeat. Indexes 0,
    // 17, 34 and so on end in ".iso" and can match the bulk rule, but only when the host matched
    // none of the rules above it.
    w.urls.push_back(scheme + host + "/page/" + std::to_string(i) +
                     (i % 17 == 0 ? ".iso" : ".html"));
  }
  w.pacparserUrls = w.urls;
  return w;
}

// 5,000 shExpMatch rules over hosts and URLs; most URLs match late or not at all.
Workload manyPatterns(std::size_t urlCount) {
  constexpr int kRules = 5000;
  Workload w;
  w.script = "function FindProxyForURL(url, host) {\n";
  for (int i = 0; i < kRules; ++i) {
    const std::string n = std::to_string(i);
    if (i % 2 == 0) {
      w.script += "  if (shExpMatch(host, \"*.site" + n + ".example\")) return \"PROXY p" + n +
                  ":3128\";\n";
    } else {
      w.script += "  if (shExpMatch(url, \"http://*.site" + n + ".example/*\")) return \"PROXY p" +
                  n + ":3128\";\n";
    }
  }
  w.script += "  return \"DIRECT\";\n}\n";
  std::mt19937 random(2);
  for (std::size_t i = 0; i < urlCount; ++i) {
    // Sites run from 0 to 5999 but rules only to 4999, so about one URL in six falls through all
    // 5,000 tests to DIRECT. The others stop at the rule with their own number, on average halfway
    // down.
    w.urls.push_back("http://www.site" + std::to_string(random() % 6000) + ".example/x");
  }
  w.pacparserUrls = w.urls;
  return w;
}

// isInNet on names: four tests, each resolving the host. The engine's names are pinned;
// pacparser resolves for real, so it gets "localhost" (from /etc/hosts, no query), which takes
// the same path through the script.
Workload networks(std::size_t urlCount) {
  Workload w;
  w.script = R"(function FindProxyForURL(url, host) {
  if (isInNet(host, "10.0.0.0", "255.0.0.0")) return "PROXY a.example:3128";
  if (isInNet(host, "172.16.0.0", "255.240.0.0")) return "PROXY b.example:3128";
  if (isInNet(host, "192.168.0.0", "255.255.0.0")) return "PROXY c.example:3128";
  if (isInNet(host, "127.0.0.0", "255.0.0.0")) return "DIRECT";
  return "PROXY d.example:3128";
}
)";
  for (std::size_t i = 0; i < urlCount; ++i) {
    // The names repeat after 500: with 2,000 URLs each name is asked for four times.
    const std::string name = "h" + std::to_string(i % 500) + ".corp.example";
    w.dns[name] = {"127.0.0." + std::to_string(i % 500 % 250 + 1)};
    w.urls.push_back("http://" + name + "/");
    w.pacparserUrls.push_back("http://localhost/");
  }
  return w;
}

// The options shared by the runs on these workloads. The address is the one the in-process floor's
// natives return, so a script that asked for it would get the same answer on both sides.
// queueing() does not use this function, since the default limits are part of what it measures.
webproxy::pac::Options optionsFor(const Workload& w) {
  webproxy::pac::Options options;
  options.resolver = webproxy::pac::pinnedResolver(w.dns);
  options.myIpAddress = "192.0.2.10";
  options.evaluationTimeout = std::chrono::seconds(10);
  options.loadTimeout = std::chrono::seconds(10);
  return options;
}

// On failure the state already carries the error and the result is null. SkipWithError does not
// leave the calling function, so every caller has to return on null before it touches the engine.
std::unique_ptr<webproxy::pac::Engine> loadEngine(const Workload& w, benchmark::State& state) {
  std::string error;
  auto engine = webproxy::pac::Engine::load(w.script, "bench.pac", optionsFor(w), &error);
  if (!engine) state.SkipWithError(("load failed: " + error).c_str());
  return engine;
}

// ---- pacparser ----------------------------------------------------------------------------------

int quietPrinter(const char* /*format*/, va_list /*args*/) { return 0; }

// pacparser keeps one global context; a benchmark loads it and cleans it up.
class Pacparser {
 public:
  // The printer is replaced before init, so that messages from init and from parsing are silenced
  // too. The script is parsed only when init succeeded, and ok_ is true only when both did.
  explicit Pacparser(const std::string& script) {
    pacparser_set_error_printer(&quietPrinter);
    ok_ = pacparser_init() != 0 && pacparser_parse_pac_string(script.c_str()) != 0;
  }
  // Runs whether or not the script loaded. Because the context is global, two live objects would
  // share it and the first to be destroyed would take it from the other: keep one at a time.
  ~Pacparser() { pacparser_cleanup(); }
  bool ok() const { return ok_; }
  // Static because the global context, not the object, holds the script; a Pacparser that is ok()
  // must be alive during the call. A null result means the evaluation failed.
  static const char* find(const std::string& url, const std::string& host) {
    return pacparser_find_proxy(url.c_str(), host.c_str());
  }

 private:
  bool ok_ = false;
};

// ---- Warm evaluation ----------------------------------------------------------------------------

void engineWarm(benchmark::State& state, const Workload& w) {
  // Loading happens before the timed loop, so the figures hold evaluations alone.
  const auto engine = loadEngine(w, state);
  if (!engine) return;
  std::size_t i = 0;
  for (auto _ : state) {
    const webproxy::pac::Evaluation result = engine->evaluate(w.urls[i]);
    if (!result.ok()) {
      // The library allows its loop to be left early once an error is set; the break needs the
      // SkipWithError before it.
      state.SkipWithError(("evaluation failed: " + result.error).c_str());
      break;
    }
    benchmark::DoNotOptimize(result.answer.data());
    // Wraps by comparison instead of a division, so the bookkeeping adds next to nothing to each
    // timed call. The URL list must not be empty.
    if (++i == w.urls.size()) i = 0;
  }
}

void pacparserWarm(benchmark::State& state, const Workload& w) {
  Pacparser parser(w.script);
  if (!parser.ok()) {
    state.SkipWithError("pacparser could not load the script");
    return;
  }
  // Hosts are cut out beforehand: pacparser wants the host as an argument, and finding it inside
  // the loop would be charged to pacparser.
  std::vector<std::string> hosts;
  for (const std::string& url : w.pacparserUrls) hosts.push_back(hostOf(url));
  std::size_t i = 0;
  for (auto _ : state) {
    const char* answer = Pacparser::find(w.pacparserUrls[i], hosts[i]);
    if (answer == nullptr) {
      state.SkipWithError("pacparser failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
    if (++i == w.pacparserUrls.size()) i = 0;
  }
}

// Built at the first call and kept until the process ends, so benchmarks may hold the reference,
// and all of them see the same 2,000 URLs. Callers fetch it before their timed loop, otherwise the
// first one would time the building as well.
const Workload& corporateUrls() {
  static const Workload w = corporate(2000);
  return w;
}
const Workload& patternUrls() {
  // Only 200 URLs, as each may cost up to 5,000 pattern tests.
  static const Workload w = manyPatterns(200);
  return w;
}
const Workload& networkUrls() {
  static const Workload w = networks(2000);
  return w;
}

void BM_corporate_engine(benchmark::State& s) { engineWarm(s, corporateUrls()); }
void BM_corporate_pacparser(benchmark::State& s) { pacparserWarm(s, corporateUrls()); }
void BM_patterns_engine(benchmark::State& s) { engineWarm(s, patternUrls()); }
void BM_patterns_pacparser(benchmark::State& s) { pacparserWarm(s, patternUrls()); }
void BM_networks_engine(benchmark::State& s) { engineWarm(s, networkUrls()); }
void BM_networks_pacparser(benchmark::State& s) { pacparserWarm(s, networkUrls()); }

BENCHMARK(BM_corporate_engine)->Name("warm/corporate/engine")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_corporate_pacparser)->Name("warm/corporate/pacparser")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_patterns_engine)->Name("warm/patterns_5000/engine")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_patterns_pacparser)
    ->Name("warm/patterns_5000/pacparser")
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);
BENCHMARK(BM_networks_engine)->Name("warm/networks/engine")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_networks_pacparser)->Name("warm/networks/pacparser")->Unit(benchmark::kMicrosecond);

// ---- The floor ----------------------------------------------------------------------------------

// One round trip over a socket pair to another process: a request the size of an evaluation
// message out, an answer back.
void BM_socketpair_round_trip(benchmark::State& state) {
  // The parent keeps fds[0] and the child fds[1]. A stream socket has no message borders, so each
  // side reads in a loop until a whole request or reply has arrived.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  constexpr std::size_t kRequest = 160, kReply = 80;
  const pid_t child = fork();
  if (child == 0) {
    // The child must drop its copy of the parent's end. Otherwise that end would stay open after
    // the parent closes it, the read below would never report end of file, and the waitpid at the
    // end would not return.
    close(fds[0]);
    char buffer[kRequest];
    while (true) {
      std::size_t got = 0;
      while (got < kRequest) {
        const ssize_t n = read(fds[1], buffer + got, kRequest - got);
        // Zero is end of file, the normal way for this child to finish. _exit leaves without
        // running the exit handlers or flushing the stdio buffers copied from the parent by fork.
        if (n <= 0) _exit(0);
        got += static_cast<std::size_t>(n);
      }
      // Sends back the first 80 bytes of the request; the content does not matter, only the size.
      if (write(fds[1], buffer, kReply) != static_cast<ssize_t>(kReply)) _exit(0);
    }
  }
  close(fds[1]);
  char request[kRequest] = {}, reply[kReply];
  for (auto _ : state) {
    if (write(fds[0], request, kRequest) != static_cast<ssize_t>(kRequest)) break;
    std::size_t got = 0;
    while (got < kReply) {
      const ssize_t n = read(fds[0], reply + got, kReply - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  // Closing comes before waiting: end of file on the socket is what makes the child exit.
  close(fds[0]);
  waitpid(child, nullptr, 0);
}
BENCHMARK(BM_socketpair_round_trip)
    ->Name("floor/socketpair_round_trip")
    ->Unit(benchmark::kMicrosecond);

// Writes text as a double-quoted JavaScript literal. Quotes and backslashes get a backslash and a
// newline becomes the two characters \n, so a PAC script of many lines fits on one line of
// floor.js. Other characters pass unchanged, so the text must hold nothing else that such a
// literal forbids, a carriage return for example.
std::string jsString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

// The same script and URLs evaluated inside one js102 process, through the same runtime with
// natives in JavaScript (the pinned names in a Map): the cost without any process boundary.
// Reports the time per evaluation after a warm-up of one pass over the URLs.
void inProcess(benchmark::State& state, const Workload& w, int passes) {
  // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/pac_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = std::string(dir) + "/floor.js";
  {
    // The stream lives in a block of its own: its destructor flushes and closes the file before
    // the shell is started on it.
    std::ofstream js(path);
    // The shell's print and evaluate are kept under other names before the runtime and the PAC
    // script run, so the lines below reach them whatever globals those two define.
    js << "const out = print, ev = evaluate;\n"
       << "const dns = new Map([";
    // Only the first address of a name is passed on, so each pinned name needs at least one;
    // networks() gives exactly one.
    for (const auto& [name, addresses] : w.dns)
      js << "[" << jsString(name) << ", [" << jsString(addresses[0]) << "]],";
    // The order of these pieces matters: the natives are in place before the runtime is loaded,
    // and the runtime before the PAC script that calls its functions. An unknown name resolves to
    // an empty list. The clock is one constant object, so reading the time costs almost nothing
    // here.
    js << "]);\n"
       << "const moment = {utcMs: 0, local: {year: 2026, month: 12, day: 24, hours: 12, minutes: 0,"
          " seconds: 0, weekday: 4}};\n"
       << "moment.utc = moment.local;\n"
       << "globalThis.__pac = {resolve: (h) => dns.get(h) || [], myIp: () => '192.0.2.10',"
          " myIpEx: () => '192.0.2.10', now: () => moment, alert: () => {}};\n"
       << "ev(read(" << jsString(QVWEBPROXY_PAC_RUNTIME) << "));\n"
       << "ev(" << jsString(w.script) << ");\n"
       << "const urls = [";
    for (const std::string& url : w.urls) js << jsString(url) << ",";
    js << "];\nconst hosts = urls.map((u) => u.split('/')[2]);\n"
       << "let sink = 0;\n"
       << "const pass = () => { for (let i = 0; i < urls.length; ++i) sink += "
          "FindProxyForURL(urls[i], hosts[i]).length; };\n"
       << "pass();\n"
       << "const start = performance.now();\n"
       << "for (let p = 0; p < " << passes << "; ++p) pass();\n"
       << "out(String((performance.now() - start) * 1e6 / (" << passes << " * urls.length)));\n";
  }
  // Every iteration starts a new shell, with its own warm-up pass.
  for (auto _ : state) {
    const std::string command = std::string(QVWEBPROXY_JS_SHELL) + " " + path;
    FILE* pipe = popen(command.c_str(), "r");
    double ns = 0;
    // fscanf runs only when the pipe opened. Output that is not a number, such as nothing at all
    // from a shell that stopped early, counts as a failure.
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &ns) != 1)
      state.SkipWithError("js shell failed");
    if (pipe != nullptr) pclose(pipe);
    // Hands the script's own figure to the library in seconds, as the time of this iteration. The
    // start of the shell, the loading and the warm-up are therefore left out, which holds only
    // while the registrations keep UseManualTime.
    state.SetIterationTime(ns * 1e-9);
  }
  // The file goes first, because rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir);
}

// The last argument is the number of timed passes; the pattern script gets fewer, since each of
// its evaluations runs through far more rules.
void BM_corporate_in_process(benchmark::State& s) { inProcess(s, corporateUrls(), 20); }
void BM_patterns_in_process(benchmark::State& s) { inProcess(s, patternUrls(), 5); }
void BM_networks_in_process(benchmark::State& s) { inProcess(s, networkUrls(), 20); }
// Three iterations are three separate shell processes, and the reported time is the mean of their
// per-evaluation times.
BENCHMARK(BM_corporate_in_process)
    ->Name("floor/corporate/in_process")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_patterns_in_process)
    ->Name("floor/patterns_5000/in_process")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_networks_in_process)
    ->Name("floor/networks/in_process")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);

// ---- Cold start ---------------------------------------------------------------------------------

void BM_cold_engine(benchmark::State& state) {
  const Workload& w = corporateUrls();
  for (auto _ : state) {
    std::string error;
    // The engine is local to the iteration, so its destruction is timed along with building the
    // options, loading and the first answer.
    auto engine = webproxy::pac::Engine::load(w.script, "bench.pac", optionsFor(w), &error);
    if (!engine || !engine->evaluate(w.urls[0]).ok()) {
      state.SkipWithError("cold start failed");
      break;
    }
  }
}
void BM_cold_pacparser(benchmark::State& state) {
  const Workload& w = corporateUrls();
  const std::string host = hostOf(w.urls[0]);
  for (auto _ : state) {
    // The constructor and the destructor both run within the iteration, so init, parsing and
    // cleanup are all timed.
    Pacparser parser(w.script);
    if (!parser.ok() || Pacparser::find(w.urls[0], host) == nullptr) {
      state.SkipWithError("cold start failed");
      break;
    }
  }
}
BENCHMARK(BM_cold_engine)->Name("cold/corporate/engine")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cold_pacparser)->Name("cold/corporate/pacparser")->Unit(benchmark::kMillisecond);

// The floor of any helper's start: a process spawned and waited for, once one that links nothing
// (/bin/true), once one that links what the helper links (the build's cache generator, which
// prints its usage and exits before the engine starts).
void spawnAndWait(benchmark::State& state, const char* path) {
  char* argv[] = {const_cast<char*>(path), nullptr};
  // An empty environment: the child inherits no variables, so its start does not depend on the
  // caller's settings. posix_spawn does no PATH search, so path has to name the file itself.
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t actions{};
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard error to /dev/null, which keeps a usage text printed there out of
  // the report.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    // Success means that the process was started and collected. Its exit status is not looked at,
    // so a program that prints its usage and exits with an error still counts.
    if (posix_spawn(&pid, path, &actions, nullptr, argv, envp) != 0 ||
        waitpid(pid, &status, 0) != pid) {
      state.SkipWithError("spawn failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}
void BM_cold_spawn_plain(benchmark::State& s) { spawnAndWait(s, "/bin/true"); }
void BM_cold_spawn_engine_linked(benchmark::State& s) {
  spawnAndWait(s, QVWEBPROXY_PAC_ENGINE_LINKED);
}
// Timed by the wall clock: the waiting parent spends next to no processor time.
BENCHMARK(BM_cold_spawn_plain)
    ->Name("cold/floor/spawn_plain")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cold_spawn_engine_linked)
    ->Name("cold/floor/spawn_engine_linked")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- Long runs ----------------------------------------------------------------------------------

// The resident set of this process's helper (its only child running the helper), in KiB.
long helperRssKib() {
  // Looks through /proc for a process whose parent is this one and whose name contains
  // "webproxy-pac". Returns -1 when /proc cannot be opened or nothing matches; with several
  // matches the last one read wins.
  const std::string parent = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  long rss = -1;
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    // Only the directories named by digits alone are processes. One that ends before its status
    // file is opened yields no lines and so never matches.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status("/proc/" + pid + "/status");
    std::string line, name;
    bool child = false;
    long kib = -1;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line;
      if (line.rfind("PPid:", 0) == 0)
        child = line.substr(line.find_first_of("0123456789")) == parent;
      // Skips the six characters of "VmRSS:"; atol passes over the blanks and stops at the unit,
      // so "VmRSS:   20480 kB" gives 20480.
      if (line.rfind("VmRSS:", 0) == 0) kib = std::atol(line.c_str() + 6);
    }
    if (child && name.find("webproxy-pac") != std::string::npos) rss = kib;
  }
  closedir(proc);
  return rss;
}

// Evaluations of distinct URLs in a row on one engine: time per evaluation over the first and the
// last thousand, and the helper's memory after the first thousand and at the end.
void BM_long_engine(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0));
  // A list of its own, as long as the run, so that no URL is evaluated twice.
  const Workload w = corporate(total);
  const auto engine = loadEngine(w, state);
  if (!engine) return;
  // The argument has to be at least twice this window. With less, the clock for the last window
  // would restart before the first window was read.
  constexpr std::size_t kWindow = 1000;
  for (auto _ : state) {
    double firstUs = 0, lastUs = 0;
    long firstRss = 0;
    Clock::time_point windowStart = Clock::now();
    for (std::size_t n = 0; n < total; ++n) {
      const webproxy::pac::Evaluation result = engine->evaluate(w.urls[n % w.urls.size()]);
      if (!result.ok()) {
        state.SkipWithError(
            ("evaluation " + std::to_string(n) + " failed: " + result.error).c_str());
        return;
      }
      // The time is taken before the memory is read, so the walk through /proc is not in firstUs.
      // A window of 50,000 microseconds over 1,000 evaluations gives 50.
      if (n + 1 == kWindow) {
        firstUs =
            std::chrono::duration<double, std::micro>(Clock::now() - windowStart).count() / kWindow;
        firstRss = helperRssKib();
      }
      // Restarts the clock when exactly one window is left: for 1,000,000 evaluations after number
      // 999,000.
      if (n + 1 == total - kWindow) windowStart = Clock::now();
    }
    // Read before the counters are filled, because the last of them walks /proc again.
    lastUs =
        std::chrono::duration<double, std::micro>(Clock::now() - windowStart).count() / kWindow;
    state.counters["first_1000_us"] = firstUs;
    state.counters["last_1000_us"] = lastUs;
    state.counters["helper_rss_kib_after_1000"] = static_cast<double>(firstRss);
    state.counters["helper_rss_kib_at_end"] = static_cast<double>(helperRssKib());
  }
}
// One iteration already holds the whole million evaluations; the counters carry the result.
BENCHMARK(BM_long_engine)
    ->Name("long/corporate/engine")
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// pacparser's time per evaluation over its first and last 2,000 of `total` distinct URLs.
void BM_long_pacparser(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0));
  const Workload w = corporate(total);
  constexpr std::size_t kWindow = 2000;
  std::vector<std::string> hosts;
  for (const std::string& url : w.urls) hosts.push_back(hostOf(url));
  for (auto _ : state) {
    Pacparser parser(w.script);
    double firstUs = 0;
    // The clock starts after the parser is built, so the first window holds evaluations and no
    // loading.
    Clock::time_point windowStart = Clock::now();
    for (std::size_t n = 0; n < total; ++n) {
      const std::size_t i = n % w.urls.size();
      if (Pacparser::find(w.urls[i], hosts[i]) == nullptr) {
        state.SkipWithError("pacparser failed");
        return;
      }
      if (n + 1 == kWindow) {
        firstUs =
            std::chrono::duration<double, std::micro>(Clock::now() - windowStart).count() / kWindow;
      }
      // With 100,000 evaluations the clock restarts after number 98,000, which leaves a window of
      // 2,000.
      if (n + 1 == total - kWindow) windowStart = Clock::now();
    }
    state.counters["first_2000_us"] = firstUs;
    state.counters["last_2000_us"] =
        std::chrono::duration<double, std::micro>(Clock::now() - windowStart).count() / kWindow;
  }
}
BENCHMARK(BM_long_pacparser)
    ->Name("long/corporate/pacparser")
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// ---- Queueing behind a stuck evaluation ---------------------------------------------------------

// The default pool (one helper, default limits), 32 threads for `seconds`: one evaluates a URL
// whose evaluation loops until its limit kills the helper, again and again; the other 31
// evaluate ordinary URLs. The script's top level takes `topLevelMs` to run, as every reload
// after a kill does. Reports the ordinary calls' latency (median, p99, worst), how many of them
// failed, and the worst looping call.
void queueing(benchmark::State& state, int topLevelMs, int seconds) {
  // With topLevelMs at 0 the busy loop ends practically at once; with 4500 every load of the
  // script keeps its helper busy for 4.5 seconds. Only the host loop.example never gets an answer
  // from FindProxyForURL.
  const std::string script = "var t = Date.now(); while (Date.now() - t < " +
                             std::to_string(topLevelMs) +
                             ") {}\n"
                             "function FindProxyForURL(url, host) {\n"
                             "  if (host == 'loop.example') for (;;) {}\n"
                             "  return 'PROXY ' + host + ':3128';\n"
                             "}\n";
  // Nothing but the resolver is set, so the number of helpers and the time limits stay at their
  // defaults.
  webproxy::pac::Options options;
  options.resolver = webproxy::pac::pinnedResolver({});
  std::string error;
  const auto engine = webproxy::pac::Engine::load(script, "queue.pac", options, &error);
  if (!engine) {
    state.SkipWithError(("load failed: " + error).c_str());
    return;
  }
  constexpr std::size_t kThreads = 32;
  for (auto _ : state) {
    // One slot per thread, sized before the threads start. Each thread writes only its own slot,
    // so no lock is needed, and the slots are read after the joins. Slot 0 stays empty, because
    // thread 0 reports through loopingWorst.
    std::vector<std::vector<double>> others(kThreads);
    std::vector<int> failed(kThreads, 0);
    double loopingWorst = 0;
    // The deadline is checked between calls only: a call begun just before it is finished and
    // counted, so the run may last longer than `seconds`.
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      // t is captured by copy, since the loop changes it while the threads run; everything else is
      // shared by reference and outlives them through the joins.
      threads.emplace_back([&, t] {
        for (int i = 0; Clock::now() < end; ++i) {
          const std::string url =
              t == 0 ? std::string("http://loop.example/")
                     : "http://h" + std::to_string(t) + "-" + std::to_string(i) + ".example/";
          const Clock::time_point start = Clock::now();
          const webproxy::pac::Evaluation result = engine->evaluate(url);
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          if (t == 0) {
            loopingWorst = std::max(loopingWorst, ms);
          } else {
            // Failed calls are timed as well, so the quantiles describe how long a caller waited,
            // whatever came back.
            others[t].push_back(ms);
            failed[t] += result.ok() ? 0 : 1;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<double> all;
    int failures = 0;
    for (std::size_t t = 1; t < kThreads; ++t) {
      all.insert(all.end(), others[t].begin(), others[t].end());
      failures += failed[t];
    }
    std::sort(all.begin(), all.end());
    // Picks the sample at index q times the size, held within the list: of 200 calls, at(0.99)
    // reads index 198, the second slowest. An empty list gives 0 instead of an access out of
    // range.
    const auto at = [&](double q) {
      return all.empty()
                 ? 0.0
                 : all[std::min(all.size() - 1,
                                static_cast<std::size_t>(q * static_cast<double>(all.size())))];
    };
    state.counters["others_calls"] = static_cast<double>(all.size());
    state.counters["others_failed"] = failures;
    state.counters["others_p50_ms"] = at(0.5);
    state.counters["others_p99_ms"] = at(0.99);
    state.counters["others_worst_ms"] = all.empty() ? 0.0 : all.back();
    state.counters["looping_worst_ms"] = loopingWorst;
  }
}

void BM_queue_fast_load(benchmark::State& s) { queueing(s, 0, 5); }
void BM_queue_slow_load(benchmark::State& s) { queueing(s, 4500, 20); }
BENCHMARK(BM_queue_fast_load)
    ->Name("queue/one_looping_url/top_level_0ms")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_queue_slow_load)
    ->Name("queue/one_looping_url/top_level_4500ms")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// ---- Threads sharing an engine ------------------------------------------------------------------

// The values at quantiles 0.5 and 0.99 of `samples` (sorted here).
std::pair<double, double> medianAndP99(std::vector<double>& samples) {
  // The caller's vector stays sorted, and the start benchmarks below rely on that when they read
  // the best time from its front. With 10 samples the median is index 5 and 0.99 gives index 9,
  // the slowest one; an empty vector gives two zeros.
  if (samples.empty()) return {0, 0};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1,
                            static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  return {at(0.5), at(0.99)};
}

// `threads` threads evaluating the corporate URLs for one second through `evaluate(url, host)`
// (false: a failure): evaluations per second over all threads, and the latency of one call.
template <typename Evaluate>
void threaded(benchmark::State& state, std::size_t threads, Evaluate evaluate) {
  const Workload& w = corporateUrls();
  std::vector<std::string> hosts;
  for (const std::string& url : w.urls) hosts.push_back(hostOf(url));
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(threads);
    std::atomic<bool> failed{false};
    // Holds the threads back until all of them exist. `end` is an ordinary variable: it is written
    // before go is set and read only after go was seen true, and that order is what makes sharing
    // it correct.
    std::atomic<bool> go{false};
    Clock::time_point end;
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // Room for 65,536 samples, so the list seldom has to grow during the run. Growing happens
        // after a call's time was taken: it would lower the throughput a little but not show up as
        // latency.
        latencies[t].reserve(1 << 16);
        // Each thread starts 97 URLs after its neighbour, thread 3 at index 291, so they do not
        // all evaluate the same URL at the same moment.
        for (std::size_t i = t * 97; Clock::now() < end; ++i) {
          const std::size_t k = i % w.urls.size();
          const Clock::time_point start = Clock::now();
          // A failure does not stop the threads; it is only noted, and the whole run is marked as
          // failed after the joins.
          if (!evaluate(w.urls[k], hosts[k])) failed = true;
          latencies[t].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
      });
    }
    const Clock::time_point start = Clock::now();
    end = start + std::chrono::seconds(1);
    go = true;
    for (std::thread& thread : running) thread.join();
    // Measured up to the last join and not taken as exactly one second, because calls under way at
    // the deadline still finish and are counted.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) state.SkipWithError("an evaluation failed");
    std::vector<double> all;
    for (const std::vector<double>& own : latencies) all.insert(all.end(), own.begin(), own.end());
    state.counters["evals_per_s"] = static_cast<double>(all.size()) / seconds;
    const auto [p50, p99] = medianAndP99(all);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
  }
}

void BM_threads_engine(benchmark::State& state, bool helperPerThread) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const Workload& w = corporateUrls();
  webproxy::pac::Options options = optionsFor(w);
  // Allows as many helpers as there are threads; otherwise the default limit stays and the threads
  // share what it permits.
  if (helperPerThread) options.maxHelpers = threads;
  std::string error;
  const auto engine = webproxy::pac::Engine::load(w.script, "bench.pac", options, &error);
  if (!engine) {
    state.SkipWithError(("load failed: " + error).c_str());
    return;
  }
  // Every helper started and warm before the clock runs.
  for (std::size_t round = 0; round < 3; ++round) {
    std::vector<std::thread> warming;
    for (std::size_t t = 0; t < threads; ++t)
      warming.emplace_back([&] {
        // The calls come from as many threads at once as the measurement will use, so the engine
        // meets the same load beforehand. Their results are ignored; a failure shows up in the
        // measured part.
        for (int i = 0; i < 200; ++i) engine->evaluate(w.urls[static_cast<std::size_t>(i)]);
      });
    for (std::thread& thread : warming) thread.join();
  }
  // The host is left unnamed because the engine's evaluate takes the URL alone.
  threaded(state, threads, [&](const std::string& url, const std::string&) {
    const webproxy::pac::Evaluation result = engine->evaluate(url);
    benchmark::DoNotOptimize(result.answer.data());
    return result.ok();
  });
}
void BM_threads_default(benchmark::State& s) { BM_threads_engine(s, false); }
void BM_threads_helper_each(benchmark::State& s) { BM_threads_engine(s, true); }

// pacparser has one global context: threads share it behind a mutex.
void BM_threads_pacparser(benchmark::State& state) {
  const Workload& w = corporateUrls();
  Pacparser parser(w.script);
  if (!parser.ok()) {
    state.SkipWithError("pacparser could not load the script");
    return;
  }
  std::mutex mutex;
  threaded(state, static_cast<std::size_t>(state.range(0)),
           [&](const std::string& url, const std::string& host) {
             // The lock is taken inside the timed call, so the latencies include the wait for the
             // other threads.
             std::lock_guard<std::mutex> lock(mutex);
             return Pacparser::find(url, host) != nullptr;
           });
}

// Runs with 1, 2, 4, 8 and 16 threads, the number reaching the benchmark as range(0). A single
// iteration is enough, since threaded() fills a whole second by itself and a further one would
// overwrite the counters. Wall time is used because the benchmark's own thread mostly waits in
// join.
BENCHMARK(BM_threads_default)
    ->Name("threads/corporate/engine_one_helper")
    ->RangeMultiplier(2)
    ->Range(1, 16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_threads_helper_each)
    ->Name("threads/corporate/engine_helper_per_thread")
    ->RangeMultiplier(2)
    ->Range(1, 16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_threads_pacparser)
    ->Name("threads/corporate/pacparser_mutex")
    ->RangeMultiplier(2)
    ->Range(1, 16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// ---- Processor time per evaluation --------------------------------------------------------------

// Processor time of this process (all threads) so far, in microseconds.
double selfCpuUs() {
  // RUSAGE_SELF leaves out child processes, so the helpers' time is read separately by
  // processCpuUs(). User and system time are added: 2 seconds and 500 microseconds give 2000500.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The helpers of this process that hold a script: children running the helper under its filter.
std::vector<pid_t> loadedHelpers() {
  // A process has to pass all three tests: the helper's name, this process as its parent, and a
  // seccomp filter in force. A helper without a filter is left out and then neither measured nor
  // pinned.
  std::vector<pid_t> pids;
  const std::string parent = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status("/proc/" + pid + "/status");
    bool helper = false, child = false, filtered = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) helper = line.find("webproxy-pac") != std::string::npos;
      if (line.rfind("PPid:", 0) == 0)
        child = line.substr(line.find_first_of("0123456789")) == parent;
      // The kernel writes 2 here for filter mode, 0 for none and 1 for strict mode.
      if (line.rfind("Seccomp:", 0) == 0) filtered = line.find('2') != std::string::npos;
    }
    if (helper && child && filtered) pids.push_back(std::stoi(pid));
  }
  closedir(proc);
  return pids;
}

// Processor time of every thread of `pid` so far (schedstat: nanoseconds on a processor).
double processCpuUs(pid_t pid) {
  // Sums the threads that exist now. One that has ended drops out of the sum, so a difference of
  // two readings is right only while the same threads live on. A thread that disappears during the
  // walk adds 0.
  double ns = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
      double onCpu = 0;
      stat >> onCpu;
      ns += onCpu;
    }
    closedir(dir);
  }
  return ns / 1e3;
}

// Pins every thread of `pid` (0: this process) to `cpus`.
void pin(pid_t pid, const cpu_set_t& cpus) {
  // sched_setaffinity acts on a single thread, hence the walk over the task directory. Threads
  // created later inherit the mask of the thread that creates them.
  const std::string tasks =
      "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      sched_setaffinity(static_cast<pid_t>(std::atoi(entry->d_name)), sizeof cpus, &cpus);
    }
    closedir(dir);
  }
}

// Processor time per evaluation, the host's and the helper's, back to back or 1 ms apart, with
// every thread of both on one processor or free to move. `pinned`: whether to pin; `gapUs`: the
// pause between evaluations.
void cpuPerEvaluation(benchmark::State& state, bool engine, bool pinned, int gapUs) {
  const Workload& w = corporateUrls();
  std::vector<std::string> hosts;
  for (const std::string& url : w.urls) hosts.push_back(hostOf(url));
  // Just one of the two is set, according to `engine`, and the lambda below uses only that one.
  // Both live until the function returns, so the helpers still exist when their masks are put
  // back.
  std::unique_ptr<webproxy::pac::Engine> loaded;
  std::unique_ptr<Pacparser> parser;
  if (engine) {
    loaded = loadEngine(w, state);
    if (!loaded) return;
  } else {
    parser = std::make_unique<Pacparser>(w.script);
  }
  const auto evaluate = [&](std::size_t k) {
    return engine ? loaded->evaluate(w.urls[k]).ok()
                  : Pacparser::find(w.urls[k], hosts[k]) != nullptr;
  };
  // 500 uncounted evaluations come first, so that start-up costs stay out of the figures and the
  // helper is running with its script before loadedHelpers() looks for it.
  for (std::size_t i = 0; i < 500; ++i) evaluate(i % w.urls.size());
  // The list is taken once. A helper started afterwards would be neither pinned nor counted.
  const std::vector<pid_t> helpers = engine ? loadedHelpers() : std::vector<pid_t>{};
  cpu_set_t before;
  // Saves the calling thread's mask. It is given back to every thread at the end, since pinning
  // would otherwise last into the benchmarks that follow.
  sched_getaffinity(0, sizeof before, &before);
  if (pinned) {
    cpu_set_t one;
    CPU_ZERO(&one);
    // The processor this thread happens to be on becomes the one shared by host and helpers.
    CPU_SET(static_cast<std::size_t>(sched_getcpu()), &one);
    pin(0, one);
    for (pid_t helper : helpers) pin(helper, one);
  }
  // With a pause of 1,000 microseconds, 2,000 evaluations already spend at least two seconds
  // sleeping; back to back, ten times as many are made.
  const std::size_t count = gapUs > 0 ? 2000 : 20000;
  for (auto _ : state) {
    double helperStart = 0;
    // The helpers are read before the host's clock starts, and after it stops at the end, so the
    // host is not charged for walking /proc.
    for (pid_t helper : helpers) helperStart += processCpuUs(helper);
    const double hostStart = selfCpuUs();
    for (std::size_t i = 0; i < count; ++i) {
      if (!evaluate(i % w.urls.size())) {
        state.SkipWithError("an evaluation failed");
        break;
      }
      // The processor time of going to sleep and waking up counts as the host's, and belongs to
      // the cost of evaluations that come one by one.
      if (gapUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
    }
    const double host = selfCpuUs() - hostStart;
    // Starts from the negated first reading, so adding the second leaves the difference: 300
    // before and 900 after give 600 microseconds, divided by n further down.
    double helper = -helperStart;
    for (pid_t pid : helpers) helper += processCpuUs(pid);
    const auto n = static_cast<double>(count);
    state.counters["host_cpu_us"] = host / n;
    state.counters["helper_cpu_us"] = helper / n;
    state.counters["cpu_us_per_eval"] = (host + helper) / n;
  }
  if (pinned) {
    pin(0, before);
    for (pid_t helper : helpers) pin(helper, before);
  }
}

// The arguments after the state are: engine or pacparser, pinned or not, and the pause in
// microseconds.
void BM_cpu_engine_b2b(benchmark::State& s) { cpuPerEvaluation(s, true, false, 0); }
void BM_cpu_engine_b2b_pinned(benchmark::State& s) { cpuPerEvaluation(s, true, true, 0); }
void BM_cpu_engine_gap(benchmark::State& s) { cpuPerEvaluation(s, true, false, 1000); }
void BM_cpu_engine_gap_pinned(benchmark::State& s) { cpuPerEvaluation(s, true, true, 1000); }
void BM_cpu_pacparser_b2b(benchmark::State& s) { cpuPerEvaluation(s, false, false, 0); }
void BM_cpu_pacparser_b2b_pinned(benchmark::State& s) { cpuPerEvaluation(s, false, true, 0); }
void BM_cpu_pacparser_gap(benchmark::State& s) { cpuPerEvaluation(s, false, false, 1000); }
void BM_cpu_pacparser_gap_pinned(benchmark::State& s) { cpuPerEvaluation(s, false, true, 1000); }
// One iteration each, because the function repeats the evaluation itself and reports through
// counters; the time column shows the length of the whole run.
#define QVWEBPROXY_CPU_BENCH(fn, name) \
  BENCHMARK(fn)->Name(name)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
QVWEBPROXY_CPU_BENCH(BM_cpu_engine_b2b, "cpu/corporate/engine/back_to_back");
QVWEBPROXY_CPU_BENCH(BM_cpu_engine_b2b_pinned, "cpu/corporate/engine/back_to_back_pinned");
QVWEBPROXY_CPU_BENCH(BM_cpu_engine_gap, "cpu/corporate/engine/1ms_apart");
QVWEBPROXY_CPU_BENCH(BM_cpu_engine_gap_pinned, "cpu/corporate/engine/1ms_apart_pinned");
QVWEBPROXY_CPU_BENCH(BM_cpu_pacparser_b2b, "cpu/corporate/pacparser/back_to_back");
QVWEBPROXY_CPU_BENCH(BM_cpu_pacparser_b2b_pinned, "cpu/corporate/pacparser/back_to_back_pinned");
QVWEBPROXY_CPU_BENCH(BM_cpu_pacparser_gap, "cpu/corporate/pacparser/1ms_apart");
QVWEBPROXY_CPU_BENCH(BM_cpu_pacparser_gap_pinned, "cpu/corporate/pacparser/1ms_apart_pinned");
#undef QVWEBPROXY_CPU_BENCH

// ---- The first and the next engine of a process -------------------------------------------------

// The first engine of a process: a fresh child (forked before it has any engine, so with no
// spare) loads the script and answers once; its time in milliseconds comes back through a pipe.
void BM_first_engine(benchmark::State& state) {
  // Fetched before the fork, so the child finds the workload ready and does not time its
  // construction.
  const Workload& w = corporateUrls();
  std::vector<double> samples;
  for (auto _ : state) {
    for (int sample = 0; sample < 10; ++sample) {
      int fds[2];
      if (pipe(fds) != 0) {
        state.SkipWithError("pipe");
        return;
      }
      const pid_t child = fork();
      if (child == 0) {
        // Starts inside the child, so the cost of the fork itself is not in the sample.
        const Clock::time_point start = Clock::now();
        auto engine = webproxy::pac::Engine::load(w.script, "bench.pac", optionsFor(w));
        // -1 stands for a failed load or evaluation; a real duration is never negative, so the
        // parent can tell them apart.
        double ms = engine && engine->evaluate(w.urls[0]).ok()
                        ? std::chrono::duration<double, std::milli>(Clock::now() - start).count()
                        : -1;
        if (write(fds[1], &ms, sizeof ms) != sizeof ms) _exit(1);
        // Leaves without destroying the engine and without running the exit handlers or flushing
        // the stdio buffers inherited from the parent.
        _exit(0);
      }
      // The parent has to close its write end before reading: if the child dies without writing,
      // read then returns 0 instead of waiting forever.
      close(fds[1]);
      double ms = -1;
      // The eight bytes are written in one piece, and a pipe does not split so small a write, so
      // one read is enough. Anything shorter counts as a failure.
      if (read(fds[0], &ms, sizeof ms) != sizeof ms) ms = -1;
      close(fds[0]);
      waitpid(child, nullptr, 0);
      if (ms < 0) {
        state.SkipWithError("the first engine failed");
        return;
      }
      samples.push_back(ms);
    }
  }
  std::vector<double> sorted = samples;
  const auto [p50, p99] = medianAndP99(sorted);
  state.counters["median_ms"] = p50;
  // With 10 samples the 0.99 quantile is index 9, the slowest sample, so the name holds. From 100
  // samples on it would no longer be the slowest.
  state.counters["worst_ms"] = p99;
  state.counters["best_ms"] = sorted.front();
}

// The next engine: another engine is alive and its spare has had 200 ms to start; load a
// script and answer once.
void BM_next_engine(benchmark::State& state) {
  const Workload& w = corporateUrls();
  // Has to stay alive through all samples: it is the other engine whose spare the new one can take
  // over.
  const auto first = loadEngine(w, state);
  if (!first) return;
  std::vector<double> samples;
  for (auto _ : state) {
    for (int sample = 0; sample < 20; ++sample) {
      // The pause comes before the clock is read, so it is not part of the sample.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const Clock::time_point start = Clock::now();
      auto engine = webproxy::pac::Engine::load(w.script, "bench.pac", optionsFor(w));
      if (!engine || !engine->evaluate(w.urls[0]).ok()) {
        state.SkipWithError("the next engine failed");
        return;
      }
      // The sample is taken while the engine still exists, so its destruction is not counted here,
      // unlike pacparser's cleanup below.
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::vector<double> sorted = samples;
  const auto [p50, p99] = medianAndP99(sorted);
  state.counters["median_ms"] = p50;
  // For 20 samples index 19, again the slowest; the median is index 10.
  state.counters["worst_ms"] = p99;
  state.counters["best_ms"] = sorted.front();
}

// pacparser's start in the process: init, parse, first answer, cleanup.
void BM_start_pacparser(benchmark::State& state) {
  const Workload& w = corporateUrls();
  const std::string host = hostOf(w.urls[0]);
  std::vector<double> samples;
  for (auto _ : state) {
    for (int sample = 0; sample < 20; ++sample) {
      const Clock::time_point start = Clock::now();
      {
        // The inner block ends the parser's life before the clock is read again, which is what
        // puts the cleanup into the sample.
        Pacparser parser(w.script);
        if (!parser.ok() || Pacparser::find(w.urls[0], host) == nullptr) {
          state.SkipWithError("pacparser failed");
          return;
        }
      }
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::vector<double> sorted = samples;
  const auto [p50, p99] = medianAndP99(sorted);
  state.counters["median_ms"] = p50;
  state.counters["worst_ms"] = p99;
  state.counters["best_ms"] = sorted.front();
}

// A single iteration, since the benchmark takes its own samples and the counters hold the result;
// the time column covers all of them together, pauses included.
BENCHMARK(BM_first_engine)
    ->Name("start/corporate/first_engine")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_next_engine)
    ->Name("start/corporate/next_engine")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_start_pacparser)
    ->Name("start/corporate/pacparser")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
