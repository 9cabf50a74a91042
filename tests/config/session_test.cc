// SPDX-License-Identifier: MIT
// Which desktop's settings a session reads.
#include <gtest/gtest.h>

#include "config/configuration.h"

namespace webproxy::system::detail {
namespace {

// Passes hand-written environment maps to detectDesktop, kioslavercPath and kdeWatchDirectories
// and compares what comes back. The variables are arguments, so the expected values do not depend
// on the session the tests run in. The first function picks whose settings apply; the other two
// serve the KDE side, giving the path of kioslaverc and the directories to watch. Both table tests
// put a row's variables into the failure trace.
TEST(Session, ChoosesTheDesktopAsChromiumDoes) {
  struct Case {
    Environment environment;
    Desktop desktop;
  };
  // XFCE is a known name, so it ends the search with Other although DESKTOP_SESSION says gnome.
  // The name sway is unknown, so the same DESKTOP_SESSION is consulted and gives Gnome. Likewise
  // xfce as a session name stops before KDE_FULL_SESSION, while default lets
  // GNOME_DESKTOP_SESSION_ID decide.
  const Case cases[] = {
      {{}, Desktop::Other},
      {{{"XDG_CURRENT_DESKTOP", "GNOME"}}, Desktop::Gnome},
      {{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, Desktop::Gnome},  // the first known name
      {{{"XDG_CURRENT_DESKTOP", "Budgie:GNOME"}}, Desktop::Gnome},
      {{{"XDG_CURRENT_DESKTOP", "X-Cinnamon"}}, Desktop::Gnome},
      {{{"XDG_CURRENT_DESKTOP", "Unity"}}, Desktop::Gnome},
      {{{"XDG_CURRENT_DESKTOP", "MATE"}}, Desktop::Gnome},
      {{{"XDG_CURRENT_DESKTOP", "Pantheon"}}, Desktop::Gnome},
      {{{"XDG_CURRENT_DESKTOP", "KDE"}}, Desktop::Kde},
      {{{"XDG_CURRENT_DESKTOP", "KDE:GNOME"}}, Desktop::Kde},
      {{{"XDG_CURRENT_DESKTOP", "XFCE"}, {"DESKTOP_SESSION", "gnome"}}, Desktop::Other},
      {{{"XDG_CURRENT_DESKTOP", "sway"}}, Desktop::Other},
      {{{"XDG_CURRENT_DESKTOP", "sway"}, {"DESKTOP_SESSION", "gnome"}}, Desktop::Gnome},
      {{{"DESKTOP_SESSION", "mate"}}, Desktop::Gnome},
      {{{"DESKTOP_SESSION", "kde-plasma"}}, Desktop::Kde},
      {{{"DESKTOP_SESSION", "kde4"}}, Desktop::Kde},
      {{{"DESKTOP_SESSION", "xfce"}, {"KDE_FULL_SESSION", "true"}}, Desktop::Other},
      {{{"DESKTOP_SESSION", "default"}, {"GNOME_DESKTOP_SESSION_ID", "this-is-deprecated"}},
       Desktop::Gnome},
      {{{"KDE_FULL_SESSION", "true"}}, Desktop::Kde},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.environment) {
      trace.append(name).append("=").append(value).append(" ");
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(detectDesktop(c.environment), c.desktop);
  }
}

TEST(Session, ReadsKioslavercFromTheConfigurationHome) {
  EXPECT_EQ(kioslavercPath({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}), "/cfg/kioslaverc");
  EXPECT_EQ(kioslavercPath({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}),
            "/home/u/.config/kioslaverc");
  EXPECT_EQ(kioslavercPath({{"HOME", "/home/u"}}), "/home/u/.config/kioslaverc");
  // With neither variable there is no base for a path, and that is nullopt, not an empty string.
  EXPECT_EQ(kioslavercPath({}), std::nullopt);
}

TEST(Session, WatchesTheDirectoriesOfEveryKioslaverc) {
  using List = std::vector<std::string>;
  struct Case {
    Environment environment;
    List directories;
  };
  // Order counts in the comparison: the home directory first, then the entries as listed, so /b
  // stays before /a. In rel:/a::/cfg, rel and the empty entry drop out and /cfg repeats the home,
  // which leaves /cfg and /a.
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, {"/home/u/.config", "/etc/xdg"}},
      {{{"XDG_CONFIG_HOME", "/cfg/"}, {"XDG_CONFIG_DIRS", ""}}, {"/cfg", "/etc/xdg"}},
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"XDG_CONFIG_DIRS", "/b:/a/"}}, {"/cfg", "/b", "/a"}},
      // Relative entries are ignored; none left means the default; each directory once.
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"XDG_CONFIG_DIRS", "rel:/a::/cfg"}}, {"/cfg", "/a"}},
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"XDG_CONFIG_DIRS", "relative"}}, {"/cfg", "/etc/xdg"}},
      {{}, {"/etc/xdg"}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.environment) {
      trace.append(name).append("=").append(value).append(" ");
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(kdeWatchDirectories(c.environment), c.directories);
  }
}

}  // namespace
}  // namespace webproxy::system::detail
