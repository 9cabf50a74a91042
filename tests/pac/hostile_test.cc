// SPDX-License-Identifier: MIT
// Scripts that try to hang, exhaust, crash or leave the helper, and a helper that dies: each
// fails with its cause, and the engine recovers with a fresh helper.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "pac/pac_test.h"
#include "pac/processes.h"

namespace webproxy::pac {
namespace {

using testing::Diagnostics;
using testing::mustLoad;
using testing::quickOptions;

TEST(Hostile, EvaluationsFailWithTheirCause) {
  struct Case {
    const char* name;
    const char* body;  // of FindProxyForURL(url, host)
    Status status;
    const char* error;  // a part of the cause
  } const kCases[] = {
      {"endless loop", "while (true) {}", Status::Timeout, "took longer than 700 ms"},
      {"endless async loop", "for (;;) { Promise.resolve(1); }", Status::Timeout, "took longer"},
      {"array bomb", "const a = []; for (;;) a.push({k: a.length, s: 'x'.repeat(64) + a.length});",
       Status::MemoryLimit, "memory limit of 64 MiB"},
      {"string bomb",
       "let s = 'x'; const keep = []; for (;;) { s = s + s.slice(1) + 'y'; keep.push(s); }",
       Status::MemoryLimit, "memory limit"},
      {"buffer bomb", "const keep = []; for (;;) keep.push(new ArrayBuffer(1 << 20));",
       Status::MemoryLimit, "memory limit"},
      {"deep recursion", "function f(n) { return f(n + 1) + 1; } return f(0);", Status::ScriptError,
       "too much recursion"},
      {"throws", "throw new RangeError('out');", Status::ScriptError, "test.pac:1:"},
      {"throws a non-error", "throw 42;", Status::ScriptError, "42"},
      {"null", "return null;", Status::BadAnswer, "returned null, not a string"},
      {"undefined", "return;", Status::BadAnswer, "returned undefined"},
      {"number", "return 3128;", Status::BadAnswer, "a number"},
      {"boxed string", "return new String('DIRECT');", Status::BadAnswer, "an object"},
      {"array", "return ['DIRECT'];", Status::BadAnswer, "an object"},
      {"huge answer", "return 'PROXY a:1;'.repeat(100000);", Status::BadAnswer, "bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Memory bombs get time to reach the limit on a busy machine.
    Options options = quickOptions();
    if (c.status == Status::MemoryLimit) {
      options.evaluationTimeout = std::chrono::seconds(10);
    }
    auto engine =
        mustLoad(std::string("function FindProxyForURL(url, host) {") + c.body + "}", options);
    ASSERT_NE(engine, nullptr);
    const Evaluation e = engine->evaluate("http://a.example/");
    EXPECT_EQ(e.status, c.status) << describe(e.status) << ": " << e.error;
    EXPECT_NE(e.error.find(c.error), std::string::npos) << e.error;
    EXPECT_TRUE(e.answer.empty());
  }
}

TEST(Hostile, TheMemoryLimitIsTheOptionsOne) {
  // About 100 MiB: too much for 64 MiB, fine within 256 MiB.
  const std::string script =
      "function FindProxyForURL() { const keep = [];"
      "  for (let i = 0; i < 100; ++i) keep.push(new Uint8Array(1 << 20).fill(1));"
      "  return 'DIRECT'; }";
  for (const std::size_t limit : {std::size_t{64} << 20, std::size_t{256} << 20}) {
    SCOPED_TRACE(limit >> 20);
    Options options = quickOptions();
    options.memoryLimitBytes = limit;
    options.evaluationTimeout = std::chrono::seconds(10);
    auto engine = mustLoad(script, options);
    ASSERT_NE(engine, nullptr);
    const Evaluation e = engine->evaluate("http://a/");
    EXPECT_EQ(e.status, limit < (100u << 20) ? Status::MemoryLimit : Status::Ok) << e.error;
  }
}

TEST(Hostile, LoadsFailWithTheirCause) {
  struct Case {
    const char* name;
    const char* script;
    const char* error;
  } const kCases[] = {
      {"syntax error", "function FindProxyForURL(url, host) {\n  return 'DIRECT'\n}}\n",
       "test.pac:3:1: SyntaxError"},
      {"no entry point", "var FindProxyForURL = 'DIRECT';", "defines no FindProxyForURL"},
      {"empty", "", "defines no FindProxyForURL"},
      {"top level throws", "function FindProxyForURL() {} throw new Error('at load');",
       "Error: at load"},
      {"top level loops", "function FindProxyForURL() {} for (;;) {}", "took longer than 1500 ms"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Options options = quickOptions();
    options.loadTimeout = std::chrono::milliseconds(1500);
    Diagnostics diagnostics;
    diagnostics.attach(options);
    std::string error;
    EXPECT_EQ(Engine::load(c.script, "test.pac", options, &error), nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    const std::vector<Diagnostic> seen = diagnostics.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, Diagnostic::Kind::Error);
    EXPECT_EQ(seen[0].message, error);
  }
}

TEST(Hostile, NothingOutsideTheScriptIsReachable) {
  auto engine = mustLoad(
      "function FindProxyForURL(url, host) {"
      "  const names = ['XMLHttpRequest', 'fetch', 'require', 'load', 'loadRelativeToScript',"
      "    'readFile', 'read', 'snarf', 'os', 'java', 'Packages', 'print', 'putstr', 'quit',"
      "    'evaluate', 'run', 'system', 'process', 'Debugger', 'gc', 'WebAssembly', '__pac',"
      "    'importScripts', 'Worker', 'ctypes'];"
      "  return names.filter((n) => typeof globalThis[n] !== 'undefined').join(',');"
      "}");
  ASSERT_NE(engine, nullptr);
  const Evaluation e = engine->evaluate("http://a/");
  ASSERT_TRUE(e.ok()) << e.error;
  EXPECT_EQ(e.answer, "");
}

TEST(Hostile, ModernSyntaxWorks) {
  auto engine = mustLoad(
      "class Rule { constructor(suffix, proxy) { this.suffix = suffix; this.proxy = proxy; }\n"
      "  matches(h) { return h.endsWith(this.suffix); } }\n"
      "const rules = [new Rule('.corp.example', 'PROXY corp:8080')];\n"
      "let fallback = `DIRECT`;\n"
      "const FindProxyForURL = (url, host) => rules.find((r) => r.matches(host))?.proxy ?? "
      "fallback;\n");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->evaluate("http://a.corp.example/").answer, "PROXY corp:8080");
  EXPECT_EQ(engine->evaluate("http://b.example/").answer, "DIRECT");
}

TEST(Hostile, ScriptsOfSeveralMegabytesLoad) {
  // 8 MB: a table of 200000 hosts, as large generated scripts have.
  std::ostringstream script;
  script << "const hosts = {\n";
  for (int i = 0; i < 200000; ++i) {
    script << "  'host" << i << ".example': 'PROXY p" << i % 7 << ".example:3128',\n";
  }
  script << "};\nfunction FindProxyForURL(url, host) { return hosts[host] || 'DIRECT'; }\n";
  const std::string text = script.str();
  ASSERT_GT(text.size(), 8u << 20);
  Options options = quickOptions();
  options.memoryLimitBytes = 256u << 20;
  auto engine = mustLoad(text, options);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->evaluate("http://host199999.example/").answer, "PROXY p2.example:3128");
}

// The helpers this process started that hold a script (not the spare), by pid.
std::vector<pid_t> helperProcesses() { return testing::helperChildren(); }

bool isZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  return line.find(") Z") != std::string::npos;
}

int threadCount(pid_t pid) {
  int count = 0;
  if (DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* entry = readdir(tasks)) {
      count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(tasks);
  }
  return count;
}

// Kills the helper that asks it something, in the middle of that helper's evaluation.
class KillingResolver : public ResolverIntf {
 public:
  std::vector<std::string> resolve(const std::string& host) override {
    if (host == "kill.example") {
      for (pid_t pid : helperProcesses()) {
        kill(pid, SIGKILL);
      }
    }
    return {"192.0.2.1"};
  }
};

TEST(Hostile, AHelperKilledMidEvaluationFailsItAndIsReplaced) {
  Options options = quickOptions();
  options.resolver = std::make_shared<KillingResolver>();
  auto engine = mustLoad(
      "var evaluations = 0;"
      "function FindProxyForURL(url, host) { ++evaluations; dnsResolve(host);"
      "  return 'PROXY p:' + evaluations; }",
      options);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->evaluate("http://a.example/").answer, "PROXY p:1");
  const Evaluation killed = engine->evaluate("http://kill.example/");
  EXPECT_EQ(killed.status, Status::HelperFailed);
  EXPECT_NE(killed.error.find("SIGKILL"), std::string::npos) << killed.error;
  // A fresh helper, with the script loaded again from the start.
  EXPECT_EQ(engine->evaluate("http://a.example/").answer, "PROXY p:1");
  EXPECT_EQ(helperProcesses().size(), 1u);
}

TEST(Hostile, AHelperKilledWhileIdleIsReplacedUnnoticed) {
  Options options = quickOptions();
  Diagnostics diagnostics;
  diagnostics.attach(options);
  auto engine = mustLoad(
      "var evaluations = 0; function FindProxyForURL() { return 'PROXY p:' + ++evaluations; }",
      options);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->evaluate("http://a/").answer, "PROXY p:1");
  for (pid_t pid : helperProcesses()) {
    kill(pid, SIGKILL);
    // Dead before the next evaluation looks: a zombie whose other threads are gone too (the last
    // thread out closes the socket).
    for (int i = 0; i < 500 && !(isZombie(pid) && threadCount(pid) == 1); ++i) {
      usleep(2000);
    }
  }
  EXPECT_EQ(engine->evaluate("http://a/").answer, "PROXY p:1");
  const std::vector<Diagnostic> seen = diagnostics.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].message.find("idle helper ended (it was killed by signal 9"), std::string::npos)
      << seen[0].message;
}

TEST(Hostile, AFailureStartsAFreshHelperForTheNextEvaluation) {
  auto engine = mustLoad(
      "var evaluations = 0;"
      "function FindProxyForURL(url, host) { ++evaluations;"
      "  if (host == 'loop') for (;;) {} return 'PROXY p:' + evaluations; }");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->evaluate("http://a/").answer, "PROXY p:1");
  EXPECT_EQ(engine->evaluate("http://a/").answer, "PROXY p:2");
  EXPECT_EQ(engine->evaluate("http://loop/").status, Status::Timeout);
  EXPECT_EQ(engine->evaluate("http://a/").answer, "PROXY p:1");
  EXPECT_EQ(helperProcesses().size(), 1u);
}

// A host that dies, even while its helper runs an endless loop, takes the helper with it.
TEST(Hostile, AHelperDiesWithItsHost) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    Options options = quickOptions();
    options.evaluationTimeout = std::chrono::hours(1);
    std::string error;
    auto engine =
        Engine::load("function FindProxyForURL() { for (;;) {} }", "loop.pac", options, &error);
    const std::vector<pid_t> helpers = helperProcesses();
    const pid_t helper = engine && helpers.size() == 1 ? helpers[0] : 0;
    if (write(pipeFds[1], &helper, sizeof helper) != sizeof helper) {
      _exit(1);
    }
    if (engine) {
      engine->evaluate("http://a/");  // never returns: the parent kills this process
    }
    _exit(0);
  }
  close(pipeFds[1]);
  pid_t helper = 0;
  ASSERT_EQ(read(pipeFds[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  close(pipeFds[0]);
  ASSERT_GT(helper, 0);
  // Let the evaluation start, then kill the host outright.
  usleep(200 * 1000);
  ASSERT_EQ(kill(host, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  // The helper, now an orphan, ends (and is reaped by whoever adopted it).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.find(") Z") != std::string::npos;
    if (!gone) {
      usleep(10 * 1000);
    }
  }
  EXPECT_TRUE(gone) << "helper " << helper << " outlived its host";
}

// A field of /proc/<pid>/stat after the command's closing parenthesis: 0 is the state, 1 the
// parent, 2 the process group, 3 the session.
long statField(pid_t pid, int field) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream rest(line.substr(close + 2));
  std::string value;
  for (int i = 0; i <= field; ++i) {
    rest >> value;
  }
  return field == 0 ? static_cast<long>(value.empty() ? 0 : value[0]) : std::atol(value.c_str());
}

// Ctrl-Z and fg of a host: its process group is stopped and continued. The idle helper must come
// through it alive (the same process, not a replacement), whether the stop reaches it or not.
TEST(Signals, AHelperOutlivesItsHostBeingStoppedAndContinued) {
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    setpgid(0, 0);  // a job of its own, as a shell makes it
    std::string error;
    auto engine = Engine::load("function FindProxyForURL() { return 'DIRECT'; }", "job.pac",
                               quickOptions(), &error);
    const std::vector<pid_t> before = helperProcesses();
    pid_t helper =
        engine && before.size() == 1 && engine->evaluate("http://a/").ok() ? before[0] : 0;
    char go = 0;
    if (write(toParent[1], &helper, sizeof helper) != sizeof helper ||
        read(toChild[0], &go, 1) != 1) {
      _exit(1);
    }
    const bool ok = engine && engine->evaluate("http://a/").answer == "DIRECT";
    const std::vector<pid_t> after = helperProcesses();
    helper = ok && after.size() == 1 && after[0] == helper ? helper : -1;
    _exit(write(toParent[1], &helper, sizeof helper) == sizeof helper ? 0 : 1);
  }
  pid_t helper = 0;
  ASSERT_EQ(read(toParent[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ASSERT_GT(helper, 0);
  // Not in the host's job, so the terminal's signals stay with the host.
  EXPECT_NE(statField(helper, 3), statField(host, 3)) << "the helper shares its host's session";
  // The job, then the helper itself (as `kill -STOP` would), stopped and continued.
  ASSERT_EQ(kill(-host, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, WUNTRACED), host);
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(kill(helper, SIGSTOP), 0);
  for (int i = 0; i < 500 && statField(helper, 0) != 'T'; ++i) {
    usleep(2000);
  }
  EXPECT_EQ(statField(helper, 0), 'T');
  ASSERT_EQ(kill(-host, SIGCONT), 0);
  ASSERT_EQ(kill(helper, SIGCONT), 0);
  usleep(200 * 1000);  // time for the helper's waits to resume (and for a filter to kill it)
  const char go = 1;
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  pid_t same = 0;
  ASSERT_EQ(read(toParent[0], &same, sizeof same), static_cast<ssize_t>(sizeof same));
  EXPECT_EQ(same, helper) << "the helper died and was replaced";
  ASSERT_EQ(waitpid(host, &status, 0), host);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) {
    close(fd);
  }
}

TEST(Hostile, EngineDestructionEndsItsHelpers) {
  {
    auto engine = mustLoad("function FindProxyForURL() { return 'DIRECT'; }");
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(helperProcesses().size(), 1u);
  }
  EXPECT_TRUE(helperProcesses().empty());
}

// Answers every name it is asked with one address, and remembers the names.
class RecordingResolver : public ResolverIntf {
 public:
  std::vector<std::string> resolve(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back(host);
    return {"192.0.2.66"};
  }
  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// A NUL inside a string is part of it on every crossing between the script and the host.
TEST(Strings, ANulInsideAStringIsKeptOrRefusedNeverACut) {
  Options options = quickOptions();
  auto resolver = std::make_shared<RecordingResolver>();
  options.resolver = resolver;
  std::vector<std::string> alerts;
  options.diagnostics = [&alerts](const Diagnostic& d) {
    if (d.kind == Diagnostic::Kind::Alert) {
      alerts.push_back(d.message);
    }
  };
  auto engine = mustLoad(
      "function FindProxyForURL(url, host) { switch (host) {"
      "  case 'resolve': return String(dnsResolve('evil.example\\0.corp.example'));"
      "  case 'ex': return dnsResolveEx('evil.example\\0') + '|' + isResolvable('evil.example\\0');"
      "  case 'answer': return 'DIRECT\\0PROXY evil.example:3128';"
      "  case 'alert': alert('one\\0two'); return 'DIRECT';"
      "  default: return 'PROXY ' + host + ':1'; } }",
      options);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->evaluate("http://resolve/").answer, "null");
  EXPECT_EQ(engine->evaluate("http://ex/").answer, "|false");
  EXPECT_TRUE(resolver->asked().empty()) << resolver->asked().front();
  const Evaluation answer = engine->evaluate("http://answer/");
  EXPECT_EQ(answer.status, Status::BadAnswer) << answer.answer;
  EXPECT_NE(answer.error.find("NUL"), std::string::npos) << answer.error;
  EXPECT_EQ(engine->evaluate("http://alert/").answer, "DIRECT");
  EXPECT_EQ(alerts, std::vector<std::string>{std::string("one\0two", 7)});
  // Characters beyond Latin-1 and the basic plane survive both ways.
  EXPECT_EQ(engine->evaluate("http://\xc3\xa9\xf0\x9f\x98\x80.example/").answer,
            "PROXY \xc3\xa9\xf0\x9f\x98\x80.example:1");
}

// 100 MB handed to the host: refused, or more than the memory allows, never a helper that dies
// (256 MiB is the default limit).
TEST(Strings, OversizedAnswersAndAlertsFailCleanly) {
  for (const std::size_t limit : {std::size_t{64} << 20, std::size_t{256} << 20}) {
    SCOPED_TRACE(limit >> 20);
    Options options = quickOptions();
    options.memoryLimitBytes = limit;
    options.evaluationTimeout = std::chrono::seconds(10);
    std::vector<std::size_t> alerts;
    options.diagnostics = [&alerts](const Diagnostic& d) {
      if (d.kind == Diagnostic::Kind::Alert) {
        alerts.push_back(d.message.size());
      }
    };
    auto engine = mustLoad(
        "function FindProxyForURL(url, host) { const big = 'x'.repeat(100 << 20);"
        "  if (host == 'answer') return big;"
        "  if (host == 'alert') { alert(big); return 'DIRECT'; }"
        "  return 'PROXY ' + big.length + ':1'; }",
        options);
    ASSERT_NE(engine, nullptr);
    const Evaluation answer = engine->evaluate("http://answer/");
    EXPECT_TRUE(answer.status == Status::BadAnswer || answer.status == Status::MemoryLimit)
        << describe(answer.status) << ": " << answer.error;
    const Evaluation alert = engine->evaluate("http://alert/");
    if (limit > (200u << 20)) {
      // Room for the string: the alert is cut, as every alert is, and the evaluation goes on.
      EXPECT_EQ(answer.status, Status::BadAnswer) << answer.error;
      EXPECT_EQ(alert.answer, "DIRECT") << alert.error;
      EXPECT_EQ(alerts, std::vector<std::size_t>{64u << 10});
    } else {
      EXPECT_TRUE(alert.ok() || alert.status == Status::MemoryLimit)
          << describe(alert.status) << ": " << alert.error;
    }
  }
}

// Promise jobs run before the evaluation's answer goes back (and a load's result): a later
// evaluation sees what they did.
TEST(Jobs, PromiseJobsRunBeforeTheAnswerIsTaken) {
  auto engine = mustLoad(
      "var loaded = false, jobs = 0;\n"
      "Promise.resolve().then(() => { loaded = true; });\n"
      "async function step() { await null; ++jobs; }\n"
      "function FindProxyForURL(url, host) {\n"
      "  if (host == 'throw') { Promise.resolve().then(() => { throw new Error('job'); }); }\n"
      "  if (host == 'reject') { Promise.reject(new Error('nobody catches')); }\n"
      "  step();\n"
      "  return 'PROXY ' + loaded + '-' + jobs + ':1';\n"
      "}\n");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->evaluate("http://a/").answer, "PROXY true-0:1");
  EXPECT_EQ(engine->evaluate("http://throw/").answer, "PROXY true-1:1");
  EXPECT_EQ(engine->evaluate("http://reject/").answer, "PROXY true-2:1");
  EXPECT_EQ(engine->evaluate("http://a/").answer, "PROXY true-3:1");
}

TEST(Jobs, AnAsyncEntryPointIsNoAnswer) {
  auto engine = mustLoad("async function FindProxyForURL() { await null; return 'DIRECT'; }");
  ASSERT_NE(engine, nullptr);
  const Evaluation e = engine->evaluate("http://a/");
  EXPECT_EQ(e.status, Status::BadAnswer) << e.error;
  EXPECT_NE(e.error.find("a promise"), std::string::npos) << e.error;
  // The same helper goes on.
  EXPECT_EQ(engine->evaluate("http://a/").status, Status::BadAnswer);
}

// The helper passes on a bounded number of alerts per evaluation, and says once that it dropped
// the rest.
TEST(Alerts, EachEvaluationPassesOnABoundedShare) {
  Options options = quickOptions();
  std::vector<std::string> alerts;
  options.diagnostics = [&alerts](const Diagnostic& d) {
    if (d.kind == Diagnostic::Kind::Alert ||
        d.message.find("further alerts dropped") != std::string::npos) {
      alerts.push_back(d.message);
    }
  };
  auto engine = mustLoad(
      "function FindProxyForURL(url, host) {\n"
      "  const n = host == 'many' ? 100000 : host == 'large' ? 1000 : 1;\n"
      "  for (let i = 0; i < n; ++i) alert(host == 'large' ? 'y'.repeat(60000) : 'alert ' + i);\n"
      "  return 'DIRECT'; }",
      options);
  ASSERT_NE(engine, nullptr);
  for (const char* host : {"many", "large"}) {
    SCOPED_TRACE(host);
    alerts.clear();
    ASSERT_EQ(engine->evaluate(std::string("http://") + host + "/").answer, "DIRECT");
    ASSERT_GE(alerts.size(), 2u);
    EXPECT_LE(alerts.size(), 65u);
    std::size_t bytes = 0;
    for (const std::string& alert : alerts) {
      bytes += alert.size();
    }
    EXPECT_LE(bytes, (256u << 10) + 4096);
    EXPECT_NE(alerts.back().find("further alerts dropped"), std::string::npos) << alerts.back();
  }
  // A new evaluation, a new share.
  alerts.clear();
  EXPECT_EQ(engine->evaluate("http://one/").answer, "DIRECT");
  EXPECT_EQ(alerts, std::vector<std::string>{"alert 0"});
}

// The test helper's natives make forbidden system calls once the script runs: the filter kills
// the process for each, while the same helper evaluates harmless scripts.
TEST(Sandbox, ForbiddenSystemCallsKillTheHelper) {
  Options options = quickOptions();
  options.helperPath = WEBPROXY_PAC_TEST_ESCAPE_HELPER;
  auto engine = mustLoad(
      "function FindProxyForURL(url, host) {"
      "  switch (host) {"
      "    case 'open': return 'opened ' + escapeOpen('/etc/passwd');"
      "    case 'socket': return 'socket ' + escapeSocket();"
      "    case 'fork': return 'forked ' + escapeFork();"
      "    case 'thread': return 'thread ' + escapeThread();"
      "    default: return 'DIRECT';"
      "  } }",
      options);
  ASSERT_NE(engine, nullptr);
  for (const char* call : {"open", "socket", "fork", "thread"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(engine->evaluate("http://harmless/").answer, "DIRECT");
    const Evaluation e = engine->evaluate(std::string("http://") + call + "/");
    EXPECT_EQ(e.status, Status::HelperFailed) << e.answer;
    EXPECT_NE(e.error.find("SIGSYS"), std::string::npos) << e.error;
  }
}

// Whether this user namespace maps 65534 (nobody's id, or the fallback) to some id outside it.
bool mapsId(const char* map) {
  std::ifstream lines(map);
  long inside = 0;
  long outside = 0;
  long count = 0;
  while (lines >> inside >> outside >> count) {
    if (inside <= 65534 && 65534 < inside + count) {
      return true;
    }
  }
  return false;
}

// The confinement of a live helper, as the kernel reports it: no capability left (the bounding
// set included), no new privileges, a seccomp filter, and, when the host is root, ids that are
// not root's.
TEST(Sandbox, ALiveHelperHoldsNoPrivilege) {
  auto engine = mustLoad("function FindProxyForURL() { return 'DIRECT'; }");
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(engine->evaluate("http://a/").ok());
  const std::vector<pid_t> helpers = helperProcesses();
  ASSERT_EQ(helpers.size(), 1u);
  std::ifstream status("/proc/" + std::to_string(helpers[0]) + "/status");
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(status, line);) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      const std::size_t value = line.find_first_not_of(" \t", colon + 1);
      fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
  }
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_EQ(fields[set], "0000000000000000") << set;
  }
  EXPECT_EQ(fields["NoNewPrivs"], "1");
  EXPECT_EQ(fields["Seccomp"], "2");
  if (geteuid() == 0) {
    // Only a privileged process can empty its bounding set; one that is not has nothing to drop.
    EXPECT_EQ(fields["CapBnd"], "0000000000000000");
    // Unprivileged ids, unless this user namespace has none to give (the helper then stays root
    // without capabilities).
    for (const char* ids : {"Uid", "Gid"}) {
      const bool canSwitch = mapsId(ids[0] == 'U' ? "/proc/self/uid_map" : "/proc/self/gid_map");
      std::istringstream values(fields[ids]);
      for (int i = 0; i < 4; ++i) {
        long id = -1;
        values >> id;
        EXPECT_EQ(id > 0, canSwitch) << ids << ": " << fields[ids];
      }
    }
    EXPECT_EQ(fields["Groups"], "");
  }
}

TEST(Sandbox, TheHelperInheritsNoDescriptorOfTheHost) {
  // A descriptor the host opened without close-on-exec, as careless hosts do.
  const int leaky = dup(STDERR_FILENO);
  ASSERT_GE(leaky, 0);
  Options options = quickOptions();
  options.helperPath = WEBPROXY_PAC_TEST_ESCAPE_HELPER;
  auto engine = mustLoad("function FindProxyForURL() { return escapeDescriptors(); }", options);
  close(leaky);
  ASSERT_NE(engine, nullptr);
  // /dev/null as 0-2 and the socket as 3.
  EXPECT_EQ(engine->evaluate("http://a/").answer, "0,1,2,3");
}

}  // namespace
}  // namespace webproxy::pac
