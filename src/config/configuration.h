// SPDX-License-Identifier: MIT
// A proxy configuration as read from one source, and the readers that make one.
#ifndef WEBPROXY_SRC_CONFIG_CONFIGURATION_H_
#define WEBPROXY_SRC_CONFIG_CONFIGURATION_H_

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/bypass_rules.h"
#include "webproxy/system/system_proxies.h"

namespace webproxy::system::detail {

using Environment = std::map<std::string, std::string>;
using Diagnostics = std::function<void(const std::string&)>;

// Calls `diagnostics` when it is set.
void tell(const Diagnostics& diagnostics, const std::string& message);

// Manual proxies by URL scheme. A scheme listed in perScheme uses that list (an empty list:
// direct); any other scheme uses the fallback (empty: direct).
struct ManualProxies {
  std::map<std::string, std::vector<Proxy>> perScheme;
  std::vector<Proxy> fallback;

  const std::vector<Proxy>& forScheme(const std::string& scheme) const;
  bool empty() const;
};

struct Configuration {
  enum class Mode { Direct, Manual, Script, AutoDetect };
  Source source = Source::None;
  Mode mode = Mode::Direct;
  ManualProxies manual;         // Manual
  BypassRules bypass;           // Manual
  bool reversedBypass = false;  // Manual: the rules list the hosts that do use the proxies
  std::string scriptUrl;        // Script
};

// Proxies written in the desktops' forms, read as Chromium reads them: host[:port] after an
// optional scheme ("http://", "socks4://"; any scheme is dropped) and optional user:password@
// (kept, percent-decoded). `port` (non-zero) is appended when the host names none. HTTP
// proxies default to port 80, SOCKS to 1080; on a SOCKS setting socks4:// means SOCKS4 and
// anything else SOCKS5.
std::optional<Proxy> parseDesktopProxy(std::string_view host, int port, bool socks);

// The per-scheme rules the desktops share (Chromium's): each of http, https, ftp for its own
// scheme; a SOCKS proxy alone serves every scheme, otherwise the schemes without their own;
// ws and wss take the SOCKS proxy, else the https proxy, else the http proxy.
ManualProxies desktopProxies(const std::optional<Proxy>& http, const std::optional<Proxy>& https,
                             const std::optional<Proxy>& ftp, const std::optional<Proxy>& socks);

// A PAC URL as a desktop writes it: an absolute path becomes a file: URL. Nothing when it is
// no URL.
std::optional<std::string> desktopScriptUrl(std::string_view value);

// The environment, read as curl reads it (plus SOCKS_SERVER and auto_proxy). Nothing when no
// proxy variable is set.
std::optional<Configuration> readEnvironment(const Environment& environment,
                                             const Diagnostics& diagnostics);

// A proxy as an environment variable holds it: [scheme "://"][user[:password]"@"]host[:port][/...]
// with scheme http (the default), https, socks4, socks4a, socks, socks5 or socks5h; IPv6 in
// brackets. Default ports: 1080, 443 for https. `defaultKind` applies without a scheme.
std::optional<Proxy> parseEnvironmentProxy(std::string_view value,
                                           webproxy::pac::ProxyKind defaultKind);

// The values GNOME keeps under org.gnome.system.proxy.
struct GnomeSettings {
  struct Server {
    std::string host;
    int port = 0;
  };
  std::string mode;
  std::string autoconfigUrl;
  std::vector<std::string> ignoreHosts;
  bool useSameProxy = false;
  Server http, https, ftp, socks;
  bool useAuthentication = false;
  std::string authenticationUser;
  std::string authenticationPassword;
};
// Through GSettings (GIO loaded at run time). Nothing when GIO, the schema or a real backend
// is missing (told to diagnostics).
std::optional<GnomeSettings> readGsettings(const Diagnostics& diagnostics);
// Nothing when the settings give no usable configuration (unknown mode, manual without a
// proxy, a PAC URL that is no URL).
std::optional<Configuration> gnomeConfiguration(const GnomeSettings& settings,
                                                const Diagnostics& diagnostics);

// The [Proxy Settings] group of one or more kioslaverc files, merged as KDE cascades them:
// merge() the lowest file first and the user's last. Keys marked immutable ([$i]) in a lower
// file keep their values; a group marked immutable hides its entries in every higher file.
struct KdeProxySettings {
  std::map<std::string, std::string> keys;
  std::set<std::string> immutableKeys;
  bool groupImmutable = false;
  bool groupSeen = false;

  void merge(std::string_view kioslaverc);
};

// kioslaverc's text: its [Proxy Settings] group. Nothing without the group, without ProxyType,
// or when the settings give no usable configuration. `environment` resolves ProxyType 4.
std::optional<Configuration> kdeConfiguration(std::string_view kioslaverc,
                                              const Environment& environment,
                                              const Diagnostics& diagnostics);
// $XDG_CONFIG_HOME/kioslaverc (absolute XDG_CONFIG_HOME only), else $HOME/.config/kioslaverc.
std::optional<std::string> kioslavercPath(const Environment& environment);
// The directories that hold or may hold a kioslaverc, the highest priority first: the user's
// (that of kioslavercPath, when there is one), then each absolute entry of XDG_CONFIG_DIRS in
// its order (/etc/xdg when it names none); each once, without a trailing '/'.
std::vector<std::string> kdeWatchDirectories(const Environment& environment);
// Every kioslaverc of kdeWatchDirectories, merged. Nothing when none can be read or the merged
// settings give no usable configuration.
std::optional<Configuration> readKde(const Environment& environment,
                                     const Diagnostics& diagnostics);

enum class Desktop { Gnome, Kde, Other };
// XDG_CURRENT_DESKTOP (split at ':', the first known name), else DESKTOP_SESSION, else
// GNOME_DESKTOP_SESSION_ID, else KDE_FULL_SESSION.
Desktop detectDesktop(const Environment& environment);

// The whole choice: desktop settings when readable, else the environment.
Configuration readConfiguration(const Environment& environment, const Diagnostics& diagnostics);

}  // namespace webproxy::system::detail

#endif  // WEBPROXY_SRC_CONFIG_CONFIGURATION_H_
