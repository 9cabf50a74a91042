// SPDX-License-Identifier: MIT
// Which desktop's settings to read, and the choice between them and the environment.
#include "config/configuration.h"
#include "url/url.h"

namespace webproxy::system::detail {

namespace {

// Matches whole names without regard to case. nullopt means "not recognised, try the next name",
// while Desktop::Other is a definite answer that ends the search in detectDesktop().
std::optional<Desktop> knownDesktopName(std::string_view name) {
  for (const char* gnome : {"GNOME", "Unity", "X-Cinnamon", "Cinnamon", "Pantheon", "MATE",
                            "Budgie", "Deepin", "UKUI"}) {
    if (url::equalsIgnoreCase(name, gnome)) {
      return Desktop::Gnome;
    }
  }
  if (url::equalsIgnoreCase(name, "KDE")) {
    return Desktop::Kde;
  }
  // Desktops known to keep no proxy settings of their own that we read.
  for (const char* other : {"XFCE", "LXQt", "LXDE", "Enlightenment", "ROX", "Old"}) {
    if (url::equalsIgnoreCase(name, other)) {
      return Desktop::Other;
    }
  }
  return std::nullopt;
}

// A variable set to an empty string counts as set.
bool isSet(const Environment& environment, const char* name) {
  return environment.find(name) != environment.end();
}

}  // namespace

// The first source that gives a recognised name wins: the XDG list from left to right, then the
// session name, then the two marker variables. With "ubuntu:GNOME", "ubuntu" gives nullopt and
// "GNOME" then decides.
Desktop detectDesktop(const Environment& environment) {
  if (auto current = environment.find("XDG_CURRENT_DESKTOP"); current != environment.end()) {
    std::string_view list = current->second;
    while (!list.empty()) {
      std::size_t colon = list.find(':');
      std::optional<Desktop> known = knownDesktopName(url::trim(list.substr(0, colon)));
      if (known) {
        return *known;
      }
      // Without a colon, the name just tried was the last, so an empty view ends the loop.
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
  }
  if (auto session = environment.find("DESKTOP_SESSION"); session != environment.end()) {
    const std::string& name = session->second;
    if (name == "gnome" || name == "mate") {
      return Desktop::Gnome;
    }
    if (name == "kde" || name == "kde4" || name == "kde-plasma" || name == "plasma") {
      return Desktop::Kde;
    }
    // Matches a substring, so "xfce4" counts too. Returning here keeps the marker variables below
    // from being consulted.
    if (name.find("xfce") != std::string::npos || name == "xubuntu") {
      return Desktop::Other;
    }
  }
  if (isSet(environment, "GNOME_DESKTOP_SESSION_ID")) {
    return Desktop::Gnome;
  }
  if (isSet(environment, "KDE_FULL_SESSION")) {
    return Desktop::Kde;
  }
  return Desktop::Other;
}

// Falling back to the environment is not an error here: State::read() compares the result's source
// with the desktop's and reports a mismatch as SettingsUnreadable.
Configuration readConfiguration(const Environment& environment, const Diagnostics& diagnostics) {
  switch (detectDesktop(environment)) {
    case Desktop::Gnome:
      if (std::optional<GnomeSettings> settings = readGsettings(diagnostics)) {
        if (std::optional<Configuration> config = gnomeConfiguration(*settings, diagnostics)) {
          return *config;
        }
      }
      tell(diagnostics, "GNOME proxy settings unusable; reading the environment");
      break;
    case Desktop::Kde:
      if (std::optional<Configuration> config = readKde(environment, diagnostics)) {
        return *config;
      }
      tell(diagnostics, "KDE proxy settings unusable; reading the environment");
      break;
    case Desktop::Other:
      break;
  }
  // Reached for Desktop::Other and after either desktop reader gave nothing.
  if (std::optional<Configuration> config = readEnvironment(environment, diagnostics)) {
    return *config;
  }
  return Configuration{};
}

}  // namespace webproxy::system::detail
