// SPDX-License-Identifier: MIT
// webproxy::system::SystemProxies: a settings source over this machine's proxy
// configuration (environment, GNOME, KDE), its typed answers and a provider over it.
#ifndef WEBPROXY_SYSTEM_SYSTEM_PROXIES_H_
#define WEBPROXY_SYSTEM_SYSTEM_PROXIES_H_

#include <chrono>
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
// Https (an HTTP proxy reached over TLS), Socks4 or Socks5; a PAC script's generic SOCKS is
// reported as Socks4. `host` is lower-case for names, without brackets for IPv6 literals.
// `user` and `password` are empty unless the configuration names them (percent-decoded
// from a proxy URL's user:password@, or GNOME's authentication keys of the HTTP proxy).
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
  // variables and the configuration home (XDG_CONFIG_HOME, else HOME/.config) where
  // kioslaverc is looked for. GSettings itself always runs on the process's environment
  // (GIO picks its backend from it), whatever this holds.
  std::optional<std::map<std::string, std::string>> environment;
  // Told, in English, about settings that could not be read (and what was read instead),
  // values that were not understood, and failed script fetches and evaluations. Called from
  // create and from any thread that looks a URL up; it must bear concurrent calls. Unset:
  // nothing is told.
  std::function<void(const std::string&)> diagnostics;
  // Limits and name resolver for evaluating a PAC script (auto-config and auto-detection).
  webproxy::pac::Options pac;
  // When scripts are fetched again (the defaults are a browser's).
  ScriptSchedule schedule;
  // true: a configured script that cannot be fetched, loaded or evaluated gives an answer
  // with no proxy at all (and its failure) instead of going direct, as a mandatory PAC
  // script does in browsers. false (the default): such answers go direct.
  bool failClosed = false;
};

// A settings source over this machine's proxy configuration, read once, in create, and
// never again: a change of settings needs a new SystemProxies (and new providers).
//
// Which configuration: a GNOME-family session reads GSettings, a KDE session kioslaverc,
// any other session the environment; desktop settings that cannot be read fall back to the
// environment. README.md ("The system provider") has the full table.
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
// carried into the list: take them from proxiesFor.
//
// Immutable after create: every operation may run on several threads at once, and one
// SystemProxies may be shared by providers on different threads. A script is fetched on
// first use, once, and evaluated under a lock of its own.
class WEBPROXY_SYSTEM_API SystemProxies final : public webproxy::SystemProxiesIntf {
 public:
  // The auto-config URL reported for a manual configuration.
  static constexpr const wchar_t* kManualConfigUrl = L"x-webproxy-manual:";
  // The auto-detect URL reported when the configuration asks for auto-detection.
  static constexpr const wchar_t* kAutoDetectUrl = L"http://wpad/wpad.dat";

  // Reads the configuration now. Never fails: settings that cannot be read are reported to
  // options.diagnostics and the next source in line is read. Never null. Loads GIO
  // (libgio-2.0.so.0) at run time in a GNOME-family session only; without it, or without
  // the org.gnome.system.proxy schema, GNOME settings count as unreadable.
  static std::shared_ptr<SystemProxies> create(Options options = {});

  ~SystemProxies() override;
  SystemProxies(const SystemProxies&) = delete;
  SystemProxies& operator=(const SystemProxies&) = delete;

  Source source() const;

  // The full ordered, typed answer for `url` (UTF-8), never empty: the proxies to try in
  // order, or a single Direct item. Direct when the URL is always direct (localhost,
  // *.localhost, 127.0.0.0/8, ::1, 169.254.0.0/16, fe80::/10), matches the bypass rules,
  // has no host, cannot be parsed, or has no proxy configured for its scheme; when a PAC
  // script's answer is empty or unreadable, or the fetch or the evaluation fails (reported
  // to diagnostics). A PAC answer keeps its own order, DIRECT items included.
  std::vector<Proxy> proxiesFor(std::string_view url) const;

  // webproxy::SystemProxiesIntf, as in the table above. `url` is UTF-32 text; code units
  // that are not Unicode scalar values become U+FFFD.
  std::wstring findProxyForURL(const std::wstring& url,
                               const std::wstring& configUrl) const override;
  std::wstring getAutoConfigURL() const override;
  std::wstring getAutoDetectURL() const override;
  std::wstring getManualServerList() const override;

 private:
  struct WEBPROXY_SYSTEM_LOCAL State;  // hidden, and so is every template over it
  WEBPROXY_SYSTEM_LOCAL explicit SystemProxies(std::unique_ptr<const State> state);
  std::unique_ptr<const State> state_;
};

// A new provider over a new SystemProxies::create(options), with no extra proxy types.
// Never null. Each call reads the configuration anew.
WEBPROXY_SYSTEM_API std::shared_ptr<webproxy::ProxyProvider> createSystemProxyProvider(
    Options options = {});

}  // namespace webproxy::system

#endif  // WEBPROXY_SYSTEM_SYSTEM_PROXIES_H_
