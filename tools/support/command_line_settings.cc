// SPDX-License-Identifier: MIT
// The settings source of the command-line programs.
#include "support/command_line_settings.h"

#include <utility>

namespace cli {

// Matches the whole name, case included, so "--manual=x" gives nullptr and a caller must split off
// the value first. The pointer leads into this object and is good only as long as the object
// lives.
std::wstring* SettingsArguments::forOption(std::string_view name) {
  if (name == "--manual") return &manual;
  if (name == "--auto-detect") return &autoDetect;
  if (name == "--auto-config") return &autoConfig;
  if (name == "--answer") return &answer;
  return nullptr;
}

CommandLineSettings::CommandLineSettings(SettingsArguments settings)
    : settings_(std::move(settings)) {}

// With both automatic URLs set, either one evaluates to this same text.
std::wstring CommandLineSettings::findProxyForURL(const std::wstring& /*url*/,
                                                  const std::wstring& /*configUrl*/) const {
  return settings_.answer;
}

std::wstring CommandLineSettings::getAutoConfigURL() const { return settings_.autoConfig; }

std::wstring CommandLineSettings::getAutoDetectURL() const { return settings_.autoDetect; }

std::wstring CommandLineSettings::getManualServerList() const { return settings_.manual; }

}  // namespace cli
