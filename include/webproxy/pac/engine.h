// SPDX-License-Identifier: MIT
// webproxy::pac::Engine: a proxy auto-config script loaded into a sandboxed helper process.
#ifndef WEBPROXY_PAC_ENGINE_H_
#define WEBPROXY_PAC_ENGINE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "webproxy/pac/answer.h"
#include "webproxy/pac/export.h"
#include "webproxy/pac/resolver.h"

namespace webproxy::pac {

// Why an evaluation (or a load) gave no answer.
enum class Status {
  Ok,            // the script answered with a string
  ScriptError,   // the script threw, did not compile or defines no FindProxyForURL (or the URL
                 // is longer than 16 MiB)
  Timeout,       // the evaluation, the load or the whole call passed its time limit (DNS and
                 // waiting for a helper included)
  MemoryLimit,   // the script ran out of its memory limit
  BadAnswer,     // the script answered with something other than a string (null included), or
                 // with more than 64 KiB
  HelperFailed,  // the helper process could not start, crashed or broke the protocol
  NotLoaded,     // no script is loaded (a default-constructed Evaluation)
};

// A short English description of `status`, such as "timeout"; static text.
WEBPROXY_PAC_API const char* describe(Status status);

// What the diagnostics hook receives: the text of a script's alert() call (Kind::Alert, cut to
// 64 KiB; at most 64 alerts and 256 KiB of them per load or evaluation, the rest dropped with
// one Kind::Error note), or the cause of a failed load or evaluation, or of a note like that one
// (Kind::Error). `script` is the engine's name.
struct Diagnostic {
  enum class Kind { Alert, Error } kind = Kind::Error;
  std::string script;
  std::string message;
};

// How an engine runs its script.
struct Options {
  // Time limits of one evaluation (the script's code and its DNS lookups) and of one load
  // (helper start, compiling and running the script's top level).
  std::chrono::milliseconds evaluationTimeout{1000};
  std::chrono::milliseconds loadTimeout{5000};
  // The limit of one evaluate() call as a whole: waiting for a free helper (or for one being
  // started in place of one that failed) and the evaluation itself, which it may cut short;
  // passing it gives Status::Timeout. Zero or less: twice evaluationTimeout, so that a call can
  // wait behind one evaluation that runs to its limit and still run its own. A reload that
  // takes longer than that (a slow top level) fails the calls that wait for it, not the reload.
  std::chrono::milliseconds callTimeout{0};
  // Memory the script may use in its helper, beyond what the engine itself needs to start.
  std::size_t memoryLimitBytes = 256u << 20;
  // false: the script sees https: and wss: URLs as scheme://host[:port]/ only. Credentials and
  // the fragment are removed from every URL either way.
  bool fullUrls = false;
  // Answers the script's DNS functions; null: systemResolver(). It runs on at most four threads
  // per engine (further lookups queue). One load or evaluation may ask for 20 distinct names;
  // beyond them a name does not resolve, with one diagnostic. Answers are cached per engine for
  // five minutes; of more than 1024 names the oldest are forgotten.
  std::shared_ptr<ResolverIntf> resolver;
  // What myIpAddress() and myIpAddressEx() return; empty: the address of the interface the
  // default route uses, found without sending anything (127.0.0.1 when there is none).
  std::string myIpAddress;
  // A fixed moment for the date and time functions; unset: the clock at each evaluation. Local
  // time is the host's (TZ honoured), computed in the host.
  std::optional<std::chrono::system_clock::time_point> now;
  // Receives alert() text and every error with its cause. Called on the evaluating thread, from
  // several threads at once when evaluations overlap, and on the engine's own thread for a
  // helper it failed to start in the background; must not call back into the engine.
  std::function<void(const Diagnostic&)> diagnostics;
  // Helper processes evaluating at once. Each holds its own copy of the script. An evaluation
  // that finds them all busy waits for the first one free while more may start; once there are
  // maxHelpers, it is sent to the one with the fewest in flight, which runs them in turn.
  std::size_t maxHelpers = 1;
  // The helper executable, an absolute path; empty: $QVWEBPROXY_PAC_HELPER when set (meant for
  // tests; ignored in set-user-ID programs), else the build tree's helper when the library runs
  // from its build tree, else the one installed beside the library
  // (`<libdir>/../libexec/qvwebproxy/webproxy-pac-helper`, wherever the library now lies). A
  // relative path, or a library that cannot tell where its own file is, fails the load with
  // Status::HelperFailed and the cause.
  std::string helperPath;
};

// The outcome of one evaluation.
struct Evaluation {
  Status status = Status::NotLoaded;
  std::string error;    // the cause, when status != Ok
  std::string answer;   // the script's answer verbatim, when Ok
  ParsedAnswer parsed;  // the answer read, when Ok
  bool ok() const { return status == Status::Ok; }
};

// A loaded script. The script runs in helper processes of its own, never in the host: each is
// started from the helper executable with nothing but a socket to the host, under a seccomp
// filter and resource limits that leave it no file, network or process access; its DNS questions
// come back to this engine. A helper that times out, crashes, passes a limit or breaks the
// protocol is killed, and the engine's own thread starts a fresh one and loads the script again
// at once, off every caller's clock.
//
// The next engine starts warm: the first engine of a process leaves a spare helper behind,
// started on that engine's thread with its JavaScript engine up but no script, and every engine
// (or replacement helper) that takes it has its own thread start the next one. A load into the
// spare skips the process start and the engine's start-up (2 to 3.5 ms to a first answer where a
// first engine takes 23 to 30). At most one spare waits per process; it serves the helper
// executable and TZ it was started with, and lives until the process exits (about 18 MiB
// resident, 4 MiB of it its own, the rest the engine's shared library pages). Each script still
// gets a process of its own rather than a realm in one shared helper: scripts from different
// networks never share a heap, a crash, a memory limit or a kill, and the sandbox needs no
// state per script; the cost is one process per script.
//
// Helpers are signalled and collected through pidfds only, so a helper that something else
// reaped (a host's SIGCHLD handler that collects every child, or SIGCHLD set to SIG_IGN) is never
// confused with the process that later gets its pid; its cause of death is then unknown ("its
// status was collected elsewhere"). The host must not collect the helpers' status itself if it
// wants their causes reported.
//
// fork(): a child process never uses or signals the helpers its parent started. On its first
// use of an inherited engine (an evaluation, clearDnsCache() or destruction) it closes its
// copies of their descriptors, without touching anything else the parent's threads may have
// been using at the fork, and starts helpers of its own as evaluations need them (with a fresh
// DNS cache). It never takes its parent's spare: its first engine starts a helper of its own and
// a spare of its own after it. What the inherited state held stays allocated in the child.
class WEBPROXY_PAC_API Engine {
 public:
  // Starts a helper and loads `scriptText` (UTF-8) into it: compiles it and runs its top level.
  // `name` identifies the script in messages. Returns null on failure and sets *error (when not
  // null) to the cause, such as "proxy.pac:3:7: SyntaxError: ..." or "script defines no
  // FindProxyForURL function"; the cause also goes to options.diagnostics.
  static std::unique_ptr<Engine> load(std::string_view scriptText, std::string name,
                                      Options options = {}, std::string* error = nullptr);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Kills the engine's helpers (interrupting one being loaded). Must not overlap an evaluation.
  // In a forked child, closes the descriptors only.
  ~Engine();

  // Several calls may be in flight on one helper: each sends its request at once, the helper
  // runs them in the order they came (answering DNS for the one running while the others
  // queue), and each call returns with its own answer. A call whose limit passes while its
  // evaluation runs kills the helper; the calls queued behind it had not started, and go to the
  // replacement helper within their own limits (the ones that cannot wait that long time out).
  // A call whose limit passes while it is still queued times out without a kill; the helper
  // still runs its evaluation later, for nobody. A helper that crashes or breaks the protocol
  // fails the evaluation it was running with HelperFailed, never the ones queued behind it.
  //
  // Calls the script's FindProxyForURLEx when it defines one, else FindProxyForURL, with `url`
  // (UTF-8) sanitised as Options describes, with its host in canonical form, and that host
  // (lower case, an internationalised name in its ASCII form, IPv4 dotted, IPv6 without
  // brackets; empty when the URL has none that can be read). Thread-safe; returns within
  // Options::callTimeout (else Status::Timeout). A failure is never a silent DIRECT: the status
  // says why, and the error goes to options.diagnostics too.
  Evaluation evaluate(std::string_view url) const;

  // Forgets every cached DNS answer, so that the next evaluations ask the resolver again (after
  // a network change, say). Thread-safe; evaluations under way keep the answers they have.
  void clearDnsCache() const;

  // The name given to load().
  const std::string& name() const;

 private:
  struct Impl;
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace webproxy::pac

#endif  // WEBPROXY_PAC_ENGINE_H_
