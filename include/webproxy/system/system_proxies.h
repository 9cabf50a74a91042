// SPDX-License-Identifier: MIT
// webproxy::system::SystemProxies: a settings source over this machine's proxy
// configuration (environment, GNOME, KDE), kept up to date, its typed answers and a provider
// that follows it.
#ifndef WEBPROXY_SYSTEM_SYSTEM_PROXIES_H_
#define WEBPROXY_SYSTEM_SYSTEM_PROXIES_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webproxy/pac/answer.h"
#include "webproxy/pac/engine.h"
#include "webproxy/proxy_provider.h"
#include "webproxy/system/export.h"
#include "webproxy/system_proxies.h"

namespace webproxy::system {

// Which configuration a SystemProxies read.
//   None         no desktop settings could be read and no proxy variable is set: every URL direct
//   Environment  the proxy variables (http_proxy, no_proxy, auto_proxy, ...)
//   Gnome        org.gnome.system.proxy through GSettings (in a GNOME-family session)
//   Kde          [Proxy Settings] of kioslaverc (in a KDE session)
enum class Source { None, Environment, Gnome, Kde };

// "none", "environment", "gnome", "kde"; "unknown" for a value outside the enumeration.
WEBPROXY_SYSTEM_API const char* name(Source source);

// One item of a typed answer. `kind` is Direct (host empty, port 0), Proxy (an HTTP proxy),
// Https (an HTTP proxy reached over TLS), Socks4, Socks4a, Socks5 or Socks5h; a PAC script's
// generic SOCKS is reported as Socks4; Socks4a and Socks5h come only from the environment's
// socks4a:// and socks5h:// URLs. `host` is lower-case for names, without brackets for IPv6
// literals. `user` and `password` are empty unless the configuration names them
// (percent-decoded from a proxy URL's user:password@, or GNOME's authentication keys of the
// HTTP proxy).
struct Proxy {
  webproxy::pac::ProxyKind kind = webproxy::pac::ProxyKind::Direct;
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

inline bool operator==(const Proxy& a, const Proxy& b) {
  return a.kind == b.kind && a.host == b.host && a.port == b.port && a.user == b.user &&
         a.password == b.password;
}
inline bool operator!=(const Proxy& a, const Proxy& b) { return !(a == b); }

// Why an answer is a fallback rather than what the configuration says. None: the
// configuration's own answer, a setting or script that says DIRECT included.
//   SettingsUnreadable  the desktop's settings could not be read (the environment was read)
//   FetchFailed         the configured (or detected) script could not be fetched
//   LoadFailed          the script was fetched but did not load (syntax error, no function)
//   EvaluationTimeout   the script did not answer within its time limit
//   EvaluationError     the script threw, ran out of memory or its helper failed
//   BadAnswer           the script answered with nothing usable
enum class FailureKind {
  None,
  SettingsUnreadable,
  FetchFailed,
  LoadFailed,
  EvaluationTimeout,
  EvaluationError,
  BadAnswer,
};

// "none", "settings-unreadable", "fetch-failed", "load-failed", "evaluation-timeout",
// "evaluation-error", "bad-answer"; "unknown" for a value outside the enumeration.
WEBPROXY_SYSTEM_API const char* name(FailureKind kind);

// What the diagnostics hook receives. `kind` None is a note: a value not understood, a
// script's alert() text. `scriptUrl` names the script concerned, when there is one.
struct Diagnostic {
  FailureKind kind = FailureKind::None;
  std::string scriptUrl;
  std::string message;  // English
};

// A typed answer and where it comes from.
struct Answer {
  // The proxies to try in order, or one Direct item. Empty only in a fail-closed answer
  // (Options::failClosed): no way to connect is allowed.
  std::vector<Proxy> proxies;
  FailureKind failure = FailureKind::None;  // None: the configuration's answer
  std::string scriptUrl;                    // the script concerned, when failure concerns one
  std::string message;                      // why, in English, when failure is not None
  bool fallback() const { return failure != FailureKind::None; }
};

// When a PAC script is fetched again. A failed fetch is retried after each of `retries` in
// turn, then every `retryAfterwards`; a fetched script is fetched again every `refetch` and
// loaded only when its text changed; both also `networkSettle` after the last network change.
struct ScriptSchedule {
  std::vector<std::chrono::milliseconds> retries{std::chrono::seconds(8), std::chrono::seconds(32),
                                                 std::chrono::minutes(2)};
  std::chrono::milliseconds retryAfterwards{std::chrono::hours(4)};
  std::chrono::milliseconds refetch{std::chrono::hours(12)};
  std::chrono::milliseconds networkSettle{std::chrono::seconds(2)};
};

// What SystemProxies::create reads, for hosts and tests that want to stand in for the
// process's own state.
struct Options {
  // The environment to read, in place of the process's own (`environ`, copied once at
  // create). It decides the session (XDG_CURRENT_DESKTOP, DESKTOP_SESSION, ...), the proxy
  // variables and the configuration directories (XDG_CONFIG_HOME, else HOME/.config, and
  // XDG_CONFIG_DIRS) where kioslaverc is looked for. It is read once: a later change of the
  // process's environment is not seen. GSettings itself always runs on the process's
  // environment (GIO picks its backend from it), whatever this holds.
  std::optional<std::map<std::string, std::string>> environment;
  // Told about settings that could not be read (and what was read instead), values that were
  // not understood, and failed script fetches and evaluations. Called from create, from the
  // companion's thread and from any thread that looks a URL up; it must bear concurrent calls
  // and must not call back into the SystemProxies. Unset: nothing is told.
  std::function<void(const Diagnostic&)> diagnostics;
  // Limits and name resolver for evaluating a PAC script (auto-config and auto-detection).
  webproxy::pac::Options pac;
  // When scripts are fetched again (the defaults are a browser's).
  ScriptSchedule schedule;
  // true: a configured script that cannot be fetched, loaded or evaluated gives an answer
  // with no proxy at all (and its failure) instead of going direct, as a mandatory PAC
  // script does in browsers. false (the default): such answers go direct.
  bool failClosed = false;
};

// A registration of SystemProxies::subscribe. Destroying it or calling reset() ends it: once
// reset() returns no call of the callback is running (unless reset() is called from inside
// the callback itself, which is allowed) and none will start. Movable, not copyable; outliving
// the SystemProxies is harmless.
class WEBPROXY_SYSTEM_API Subscription {
 public:
  Subscription() noexcept;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void reset() noexcept;
  // Whether the callback may still be called.
  bool active() const noexcept;

  struct WEBPROXY_SYSTEM_LOCAL Entry;  // hidden: shared with the source's list

 private:
  friend class SystemProxies;
  WEBPROXY_SYSTEM_LOCAL explicit Subscription(std::shared_ptr<Entry> entry) noexcept;
  std::shared_ptr<Entry> entry_;
};

// A settings source over this machine's proxy configuration, kept up to date by itself.
//
// Which configuration: a GNOME-family session reads GSettings, a KDE session kioslaverc,
// any other session the environment; desktop settings that cannot be read fall back to the
// environment. README.md ("The system provider") has the full table.
//
// Live: a thread of the companion's own watches what the configuration came from - GSettings
// in a GNOME-family session, the directories that hold (or may come to hold) kioslaverc in a
// KDE session, the file of a file: script, the network (links, addresses, routes), a script's
// retries and refetches - and reads again after a change: 250 ms after a burst of
// settings changes ends (within 1 s while one goes on), networkSettle after the last network
// change (a script is then fetched or detected again). The environment is read once, at create.
// The thread runs only where there is something to watch: a source over the environment alone
// with no script starts none. Each read makes a new immutable snapshot that
// lookups take without waiting for a read in progress; a script in use is kept (not fetched
// again) across a read that leaves its URL as it was.
//
// How it meets the chain of webproxy::ProxyProvider: exactly one of the three settings is
// set, so a provider over it gives one record per URL (none when the configuration is
// direct). The record is built from findProxyForURL, so that bypass rules and the
// always-direct hosts hold in every kind of configuration:
//   configuration        getAutoConfigURL        getAutoDetectURL   getManualServerList
//   direct               ""                      ""                 ""
//   manual proxies       kManualConfigUrl        ""                 ""
//   PAC script           the script's URL        ""                 ""
//   auto-detection       ""                      kAutoDetectUrl     ""
// findProxyForURL(url, configUrl) answers for its own URL only (anything else: ""), with
// the typed answer of proxiesFor(url) turned into a proxy list string by
// webproxy::pac::toProxyList: HTTP and HTTPS proxies as host:port (IPv6 in brackets) up to
// the first DIRECT; SOCKS proxies, which the core's records cannot tell apart from HTTP
// proxies, left out. "" (a record with an empty host) means go direct. Credentials are not
// carried into the list: take them from proxiesFor. A webproxy::ProxyProvider reads the
// settings once and caches per URL for its life: follow changes with SystemProxyProvider
// (createSystemProxyProvider) or with subscribe.
//
// Every operation may run on several threads at once, and one SystemProxies may be shared by
// providers on different threads. A script is fetched on first use and evaluated under a lock
// of its own.
//
// After fork() (without exec) the parent goes on as before. In the child the source answers
// from the snapshot in effect at the fork until its first operation after it, which reads the
// configuration anew with watches, a thread and script helpers of the child's own; nothing of
// the parent's is used or released by the child.
class WEBPROXY_SYSTEM_API SystemProxies final : public webproxy::SystemProxiesIntf {
 public:
  // The auto-config URL reported for a manual configuration.
  static constexpr const wchar_t* kManualConfigUrl = L"x-webproxy-manual:";
  // The auto-detect URL reported when the configuration asks for auto-detection.
  static constexpr const wchar_t* kAutoDetectUrl = L"http://wpad/wpad.dat";

  // Reads the configuration now and starts watching it. Never fails: settings that cannot be
  // read are reported to options.diagnostics and the next source in line is read; a watch
  // that cannot be made is reported too (the source then stays as read). Never null. Loads
  // GIO (libgio-2.0.so.0) at run time in a GNOME-family session only; without it, or without
  // the org.gnome.system.proxy schema, GNOME settings count as unreadable. Destroying the last
  // reference stops the thread and its watches before the destructor returns (after a script
  // fetch the thread is running, if any: within the fetch's time limit).
  static std::shared_ptr<SystemProxies> create(Options options = {});

  ~SystemProxies() override;
  SystemProxies(const SystemProxies&) = delete;
  SystemProxies& operator=(const SystemProxies&) = delete;

  Source source() const;

  // The typed answer for `url` (UTF-8) with its origin. proxies: the proxies to try in order,
  // or a single Direct item; empty only in a fail-closed answer. Direct when the URL is always
  // direct (localhost, *.localhost, 127.0.0.0/8, ::1, 169.254.0.0/16, fe80::/10), matches the
  // bypass rules, has no host, cannot be parsed, or has no proxy configured for its scheme;
  // when a PAC script's answer is empty or unreadable, or the fetch or the evaluation fails
  // (failure says which, and diagnostics is told). A PAC answer keeps its own order, DIRECT
  // items included. failure is SettingsUnreadable when the desktop's settings could not be
  // read and the environment's answer is given.
  Answer lookup(std::string_view url) const;

  // lookup(url).proxies.
  std::vector<Proxy> proxiesFor(std::string_view url) const;

  // Calls `onChange` on the companion's thread, with no lock of the companion held, after each
  // reading that followed a change, and after a script's refetch changed the answers, once the
  // result is in effect (lookups already see it); also after refresh() and networkChanged(), on
  // the thread that called them. A reading that found the settings as they were is told too.
  // (Where the thread could not be started, a lookup that ran a script's due refetch tells, on
  // the lookup's thread.)
  // A callback may call this source and may end its own subscription; it must not drop the
  // source's last reference. The returned handle keeps the subscription (discard it and the
  // callback is never called).
  [[nodiscard]] Subscription subscribe(std::function<void()> onChange) const;

  // What the thread does networkSettle after the network changed, now and synchronously: reads
  // the settings again and has a script fetched or detected again (with the PAC engine's DNS
  // cache dropped). For a host that learns of network changes before the companion does.
  void networkChanged() const;
  // Reads everything again now (settings, and a script's text), synchronously: a lookup after
  // it returns sees the result.
  void refresh() const;

  // Counts the snapshots: a new value after each reading of the settings and after a script's
  // refetch that changed the answers (a new script, or a new failure).
  std::uint64_t generation() const;

  // webproxy::SystemProxiesIntf, as in the table above. `url` is UTF-32 text; code units
  // that are not Unicode scalar values become U+FFFD.
  std::wstring findProxyForURL(const std::wstring& url,
                               const std::wstring& configUrl) const override;
  std::wstring getAutoConfigURL() const override;
  std::wstring getAutoDetectURL() const override;
  std::wstring getManualServerList() const override;

 private:
  struct WEBPROXY_SYSTEM_LOCAL State;  // hidden, and so is every template over it
  WEBPROXY_SYSTEM_LOCAL explicit SystemProxies(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A webproxy::ProxyProvider that follows a SystemProxies: getProxyListForUrl answers as a
// ProxyProvider over the source does, and after the source's generation changes the cache of
// answers is dropped and the chain built again from the new settings, so no answer from before
// a change is served. Between changes the cache keeps every URL asked for.
// As with ProxyProvider, calls on one provider must never overlap.
class WEBPROXY_SYSTEM_API SystemProxyProvider {
 public:
  // Throws std::invalid_argument when `source` or an entry of `extraProxyTypes` is null.
  explicit SystemProxyProvider(
      std::shared_ptr<SystemProxies> source,
      std::vector<std::shared_ptr<webproxy::ProxyTypeIntf>> extraProxyTypes = {});
  ~SystemProxyProvider();
  SystemProxyProvider(const SystemProxyProvider&) = delete;
  SystemProxyProvider& operator=(const SystemProxyProvider&) = delete;

  // The list ProxyProvider::getProxyListForUrl gives under the source's current settings. The
  // reference stays valid until the next call on this provider or its destruction.
  const std::vector<webproxy::ProxyInfo>& getProxyListForUrl(const std::wstring& url) const;

  const std::shared_ptr<SystemProxies>& source() const;

 private:
  struct WEBPROXY_SYSTEM_LOCAL State;
  std::unique_ptr<State> state_;
};

// A new provider over a new SystemProxies::create(options), with no extra proxy types.
// Never null. Each call reads the configuration anew. Its cache keeps every URL asked for
// until the next change of settings: a host that looks up many distinct URLs (a crawler, a
// proxy server) asks SystemProxies::proxiesFor instead, which keeps nothing per URL.
WEBPROXY_SYSTEM_API std::shared_ptr<SystemProxyProvider> createSystemProxyProvider(
    Options options = {});

}  // namespace webproxy::system

#endif  // WEBPROXY_SYSTEM_SYSTEM_PROXIES_H_
