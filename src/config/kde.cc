// SPDX-License-Identifier: MIT
// KDE's proxy settings: the [Proxy Settings] group of kioslaverc, read as Chromium reads it.
#include <fstream>

#include "config/configuration.h"
#include "config/url.h"

namespace webproxy::system::detail {

namespace {

// Leading digits with an optional sign, as a lenient integer reading; 0 without digits.
long leadingInteger(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > 100000000) {
      break;
    }
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::vector<std::string> splitHosts(std::string_view value) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = value.find_first_of(", ", start);
    if (end == std::string_view::npos) {
      end = value.size();
    }
    if (end > start) {
      hosts.emplace_back(value.substr(start, end - start));
    }
    start = end + 1;
  }
  return hosts;
}

// KConfig's escapes in a value: \s (a blank where trimming would lose it), \t, \n, \r, \\,
// \xHH and \; / \, of lists. An unknown escape keeps its character.
std::string unescape(std::string_view value) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    char next = value[++i];
    switch (next) {
      case 's':
        out.push_back(' ');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'x':
        if (i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
          out.push_back(static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2])));
          i += 2;
        } else {
          out.push_back('x');
        }
        break;
      default:
        out.push_back(next);  // \\, \; and \,
    }
  }
  return out;
}

// KDE writes "http://host port" (a blank before the port) or "host:port".
std::optional<Proxy> kdeProxy(std::string_view value, bool socks) {
  value = trim(value);
  if (value.empty() || value.substr(0, 3) == "//:") {
    return std::nullopt;
  }
  std::string fixed(value);
  if (std::size_t blank = fixed.find(' '); blank != std::string::npos) {
    fixed[blank] = ':';
  }
  return parseDesktopProxy(fixed, 0, socks);
}

// ProxyType 4 names environment variables; like Chromium, a name not set as written is
// looked up in the other case.
std::optional<std::string> indirect(const Environment& environment, const std::string& name) {
  if (auto found = environment.find(name); found != environment.end()) {
    return found->second;
  }
  std::string other = name;
  bool lower = !name.empty() && name.front() >= 'a' && name.front() <= 'z';
  for (char& c : other) {
    if (lower && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!lower && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (auto found = environment.find(other); found != environment.end()) {
    return found->second;
  }
  return std::nullopt;
}

// The bracketed options after a key or a group name: "[$i]", "[$ie]" and the like. Whether they
// hold 'i' (immutable); other pieces in brackets (a locale, a subgroup) are told by `other`.
bool immutableOption(std::string_view options, bool& other) {
  bool immutable = false;
  while (!options.empty() && options.front() == '[') {
    std::size_t close = options.find(']');
    if (close == std::string_view::npos) {
      break;
    }
    std::string_view piece = options.substr(1, close - 1);
    if (!piece.empty() && piece.front() == '$') {
      immutable = immutable || piece.find('i') != std::string_view::npos;
    } else {
      other = true;
    }
    options.remove_prefix(close + 1);
  }
  return immutable;
}

}  // namespace

void KdeProxySettings::merge(std::string_view kioslaverc) {
  // KConfig's rules: a later (higher) file's entry replaces a lower one's unless that one is
  // immutable: a key written "key[$i]=", any key of a group headed "[group][$i]", or any key of
  // a file that starts with a "[$i]" line. An immutable group also hides the group's entries in
  // every higher file; it takes effect once this file's own entries are in.
  bool fileImmutable = false, inGroup = false, skip = false, lockGroup = false, anyGroup = false;
  std::size_t start = 0;
  while (start < kioslaverc.size()) {
    std::size_t end = kioslaverc.find('\n', start);
    if (end == std::string_view::npos) {
      end = kioslaverc.size();
    }
    std::string_view line = trim(kioslaverc.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.front() == '[') {
      if (!anyGroup && line.substr(0, 2) == "[$") {
        bool other = false;
        fileImmutable = immutableOption(line, other) || fileImmutable;
        continue;
      }
      anyGroup = true;
      std::size_t close = line.find(']');
      bool subgroup = false;
      bool immutable =
          close != std::string_view::npos && immutableOption(line.substr(close + 1), subgroup);
      inGroup = close != std::string_view::npos && !subgroup &&
                line.substr(1, close - 1) == "Proxy Settings";
      if (inGroup) {
        groupSeen = true;
        skip = groupImmutable;
        lockGroup = lockGroup || immutable || fileImmutable;
      }
      continue;
    }
    std::size_t equals = line.find('=');
    if (!inGroup || skip || equals == std::string_view::npos) {
      continue;
    }
    // "key[$e]" and "key[en_US]" carry flags and locales; the key is what precedes them.
    std::string_view written = trim(line.substr(0, equals));
    std::size_t bracket = written.find('[');
    std::string key(trim(written.substr(0, bracket)));
    bool locale = false;
    bool immutable =
        bracket != std::string_view::npos && immutableOption(written.substr(bracket), locale);
    if (immutableKeys.count(key) != 0) {
      continue;
    }
    keys[key] = unescape(trim(line.substr(equals + 1)));
    if (immutable || lockGroup) {
      immutableKeys.insert(key);
    }
  }
  groupImmutable = groupImmutable || lockGroup;
}

namespace {

std::optional<Configuration> interpret(const KdeProxySettings& settings,
                                       const Environment& environment,
                                       const Diagnostics& diagnostics) {
  const std::map<std::string, std::string>& keys = settings.keys;
  const bool groupSeen = settings.groupSeen;
  if (!groupSeen) {
    tell(diagnostics, "kioslaverc has no [Proxy Settings] group");
    return std::nullopt;
  }
  auto type = keys.find("ProxyType");
  if (type == keys.end()) {
    tell(diagnostics, "kioslaverc's [Proxy Settings] has no ProxyType");
    return std::nullopt;
  }

  Configuration config;
  config.source = Source::Kde;
  switch (leadingInteger(type->second)) {
    case 1:
    case 4:
      break;
    case 2: {
      auto found = keys.find("Proxy Config Script");
      const std::string script = found == keys.end() ? std::string() : found->second;
      if (trim(script).empty()) {
        config.mode = Configuration::Mode::AutoDetect;
        return config;
      }
      std::optional<std::string> url = desktopScriptUrl(script);
      if (!url) {
        tell(diagnostics, "kioslaverc: Proxy Config Script \"" + script + "\" is no URL");
        return std::nullopt;
      }
      config.mode = Configuration::Mode::Script;
      config.scriptUrl = *url;
      return config;
    }
    case 3:
      config.mode = Configuration::Mode::AutoDetect;
      return config;
    default:
      return config;  // 0 (no proxy) and anything KDE does not write
  }

  const bool fromEnvironment = leadingInteger(type->second) == 4;
  auto value = [&](const char* key) -> std::string {
    auto found = keys.find(key);
    if (found == keys.end()) {
      return {};
    }
    if (!fromEnvironment) {
      return found->second;
    }
    return indirect(environment, found->second).value_or(std::string());
  };
  auto proxy = [&](const char* key, bool socks) -> std::optional<Proxy> {
    std::string text = value(key);
    std::optional<Proxy> parsed = kdeProxy(text, socks);
    if (!parsed && !trim(text).empty() && text.substr(0, 3) != "//:") {
      tell(diagnostics, std::string("kioslaverc: ") + key + " \"" + text + "\" is not a proxy");
    }
    return parsed;
  };
  config.manual = desktopProxies(proxy("httpProxy", false), proxy("httpsProxy", false),
                                 proxy("ftpProxy", false), proxy("socksProxy", true));
  if (config.manual.empty()) {
    tell(diagnostics, "kioslaverc: manual proxies configured, but none set");
    return std::nullopt;
  }
  config.mode = Configuration::Mode::Manual;

  std::string noProxyFor;
  if (auto found = keys.find("NoProxyFor"); found != keys.end()) {
    if (fromEnvironment) {
      std::vector<std::string> names = splitHosts(found->second);
      if (!names.empty()) {
        noProxyFor = indirect(environment, names.front()).value_or(std::string());
      }
    } else {
      noProxyFor = found->second;
    }
  }
  config.bypass = BypassRules::fromHostPatterns(splitHosts(noProxyFor), true);
  for (const std::string& rejected : config.bypass.rejected()) {
    tell(diagnostics, "kioslaverc: NoProxyFor entry \"" + rejected + "\" not understood");
  }
  if (auto found = keys.find("ReversedException"); found != keys.end()) {
    config.reversedBypass = found->second == "true" || leadingInteger(found->second) != 0;
  }
  return config;
}

}  // namespace

std::optional<Configuration> kdeConfiguration(std::string_view kioslaverc,
                                              const Environment& environment,
                                              const Diagnostics& diagnostics) {
  KdeProxySettings settings;
  settings.merge(kioslaverc);
  return interpret(settings, environment, diagnostics);
}

std::optional<std::string> kioslavercPath(const Environment& environment) {
  if (auto home = environment.find("XDG_CONFIG_HOME");
      home != environment.end() && !home->second.empty() && home->second.front() == '/') {
    return home->second + "/kioslaverc";
  }
  if (auto home = environment.find("HOME"); home != environment.end() && !home->second.empty()) {
    return home->second + "/.config/kioslaverc";
  }
  return std::nullopt;
}

std::vector<std::string> kdeWatchDirectories(const Environment& environment) {
  std::vector<std::string> directories;
  auto add = [&](std::string directory) {
    while (directory.size() > 1 && directory.back() == '/') {
      directory.pop_back();
    }
    for (const std::string& known : directories) {
      if (known == directory) {
        return;
      }
    }
    directories.push_back(std::move(directory));
  };
  if (std::optional<std::string> user = kioslavercPath(environment)) {
    add(user->substr(0, user->size() - std::string_view("/kioslaverc").size()));
  }
  // Relative entries are ignored, as the base directory rules have them.
  std::string_view list;
  if (auto dirs = environment.find("XDG_CONFIG_DIRS"); dirs != environment.end()) {
    list = dirs->second;
  }
  bool any = false;
  while (!list.empty()) {
    std::size_t colon = list.find(':');
    std::string_view entry = list.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      add(std::string(entry));
      any = true;
    }
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  if (!any) {
    add("/etc/xdg");
  }
  return directories;
}

std::optional<Configuration> readKde(const Environment& environment,
                                     const Diagnostics& diagnostics) {
  // The system's files first (the last listed lowest), the user's last.
  std::vector<std::string> directories = kdeWatchDirectories(environment);
  KdeProxySettings settings;
  bool anyRead = false;
  for (auto directory = directories.rbegin(); directory != directories.rend(); ++directory) {
    std::string path = *directory + "/kioslaverc";
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      continue;  // a file that is not there is the usual case for all but one of them
    }
    // A configuration file; anything larger than this is not one.
    constexpr std::size_t kLimit = 1 << 20;
    std::string text(kLimit + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > kLimit) {
      tell(diagnostics, path + " is larger than 1 MiB; not read");
      continue;
    }
    settings.merge(text);
    anyRead = true;
  }
  if (!anyRead) {
    std::string where;
    for (const std::string& directory : directories) {
      where += (where.empty() ? "" : ", ") + directory;
    }
    tell(diagnostics,
         "no kioslaverc to read in " + where +
             (kioslavercPath(environment) ? "" : " (no XDG_CONFIG_HOME or HOME for the user's)"));
    return std::nullopt;
  }
  return interpret(settings, environment, diagnostics);
}

}  // namespace webproxy::system::detail
