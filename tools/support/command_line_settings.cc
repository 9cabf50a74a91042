// The settings source of the command-line programs.
#include "support/command_line_settings.h"

#include <utility>

namespace cli {

CommandLineSettings::CommandLineSettings(std::wstring manual, std::wstring autoDetect,
                                         std::wstring autoConfig, std::wstring answer)
    : manual_(std::move(manual)),
      autoDetect_(std::move(autoDetect)),
      autoConfig_(std::move(autoConfig)),
      answer_(std::move(answer)) {}

std::wstring CommandLineSettings::findProxyForURL(const std::wstring& /*url*/,
                                                  const std::wstring& /*configUrl*/) const {
  return answer_;
}

std::wstring CommandLineSettings::getAutoConfigURL() const { return autoConfig_; }

std::wstring CommandLineSettings::getAutoDetectURL() const { return autoDetect_; }

std::wstring CommandLineSettings::getManualServerList() const { return manual_; }

}  // namespace cli
