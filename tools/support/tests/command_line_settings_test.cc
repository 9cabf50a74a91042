// SPDX-License-Identifier: MIT
// The command-line settings: each option fills its own setting, and the
// settings source hands each one back as given.
#include "support/command_line_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CommandLineSettingsTest, EachOptionNamesItsOwnSetting) {
  cli::SettingsArguments settings;
  EXPECT_EQ(settings.forOption("--manual"), &settings.manual);
  EXPECT_EQ(settings.forOption("--auto-detect"), &settings.autoDetect);
  EXPECT_EQ(settings.forOption("--auto-config"), &settings.autoConfig);
  EXPECT_EQ(settings.forOption("--answer"), &settings.answer);
  for (const char* other : {"", "--", "manual", "--manual=x", "--Manual", "--auto", "--json"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(settings.forOption(other), nullptr);
  }
}

TEST(CommandLineSettingsTest, EachSettingComesBackFromItsOwnGetter) {
  cli::SettingsArguments arguments;
  arguments.manual = L"http=manual.example:1";
  arguments.autoDetect = L"http://detect.example/wpad";
  arguments.autoConfig = L"http://config.example/proxy.pac";
  arguments.answer = L"http=answer.example:2";
  const cli::CommandLineSettings settings(arguments);
  EXPECT_EQ(settings.getManualServerList(), L"http=manual.example:1");
  EXPECT_EQ(settings.getAutoDetectURL(), L"http://detect.example/wpad");
  EXPECT_EQ(settings.getAutoConfigURL(), L"http://config.example/proxy.pac");
  // The answer stands for any evaluation, whatever is asked.
  EXPECT_EQ(settings.findProxyForURL(L"http://a.example/", L"http://config.example/proxy.pac"),
            L"http=answer.example:2");
  EXPECT_EQ(settings.findProxyForURL(L"", L""), L"http=answer.example:2");
}

}  // namespace
