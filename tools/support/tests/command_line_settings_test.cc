// The command-line settings source hands back each setting as given.
#include "support/command_line_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CommandLineSettingsTest, EachSettingComesBackFromItsOwnGetter) {
  const cli::CommandLineSettings settings(L"http=manual.example:1", L"http://detect.example/wpad",
                                          L"http://config.example/proxy.pac",
                                          L"http=answer.example:2");
  EXPECT_EQ(settings.getManualServerList(), L"http=manual.example:1");
  EXPECT_EQ(settings.getAutoDetectURL(), L"http://detect.example/wpad");
  EXPECT_EQ(settings.getAutoConfigURL(), L"http://config.example/proxy.pac");
  // The answer stands for any evaluation, whatever is asked.
  EXPECT_EQ(settings.findProxyForURL(L"http://a.example/", L"http://config.example/proxy.pac"),
            L"http=answer.example:2");
  EXPECT_EQ(settings.findProxyForURL(L"", L""), L"http=answer.example:2");
}

}  // namespace
