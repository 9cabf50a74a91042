// SPDX-License-Identifier: MIT
// webproxy::system::SystemProxies: the configuration read once, answered per URL.
#include "webproxy/system/system_proxies.h"

#include <cstdint>
#include <type_traits>
#include <utility>

#include "config/configuration.h"
#include "config/script_resolver.h"
#include "url/url.h"

extern char** environ;  // NOLINT: POSIX declares it nowhere else

namespace webproxy::system {

namespace {

using detail::Configuration;
using webproxy::pac::ProxyKind;

detail::Environment processEnvironment() {
  detail::Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals != std::string_view::npos && equals > 0) {
      environment.emplace(std::string(text.substr(0, equals)),
                          std::string(text.substr(equals + 1)));
    }
  }
  return environment;
}

std::string toUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t unit : text) {
    auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(unit));
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
      c = 0xfffd;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// Malformed sequences become U+FFFD, one per byte that cannot start or continue one.
std::wstring fromUtf8(std::string_view text) {
  std::wstring out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80         ? 1
                         : (byte >> 5) == 6  ? 2
                         : (byte >> 4) == 14 ? 3
                         : (byte >> 3) == 30 ? 4
                                             : 0;
    std::uint32_t c = length == 1   ? byte
                      : length == 2 ? byte & 0x1fu
                      : length == 3 ? byte & 0x0fu
                                    : byte & 0x07u;
    bool ok = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      ok = (next >> 6) == 2;
      c = (c << 6) | (next & 0x3fu);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && c >= kMinimum[length] && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
    out.push_back(static_cast<wchar_t>(ok ? c : 0xfffd));
    i += ok ? length : 1;
  }
  return out;
}

const std::vector<Proxy>& direct() {
  static const std::vector<Proxy> kDirect{Proxy{}};
  return kDirect;
}

}  // namespace

struct SystemProxies::State {
  Configuration config;
  std::unique_ptr<detail::ScriptResolver> resolver;  // Script and AutoDetect
  std::wstring autoConfigUrl;
  std::wstring autoDetectUrl;
};

const char* name(Source source) {
  switch (source) {
    case Source::None:
      return "none";
    case Source::Environment:
      return "environment";
    case Source::Gnome:
      return "gnome";
    case Source::Kde:
      return "kde";
  }
  return "unknown";
}

const char* name(FailureKind kind) {
  switch (kind) {
    case FailureKind::None:
      return "none";
    case FailureKind::SettingsUnreadable:
      return "settings-unreadable";
    case FailureKind::FetchFailed:
      return "fetch-failed";
    case FailureKind::LoadFailed:
      return "load-failed";
    case FailureKind::EvaluationTimeout:
      return "evaluation-timeout";
    case FailureKind::EvaluationError:
      return "evaluation-error";
    case FailureKind::BadAnswer:
      return "bad-answer";
  }
  return "unknown";
}

SystemProxies::SystemProxies(std::unique_ptr<const State> state) : state_(std::move(state)) {}

SystemProxies::~SystemProxies() = default;

std::shared_ptr<SystemProxies> SystemProxies::create(Options options) {
  const detail::Environment environment =
      options.environment ? std::move(*options.environment) : processEnvironment();
  auto state = std::make_unique<State>();
  state->config = detail::readConfiguration(environment, options.diagnostics);
  switch (state->config.mode) {
    case Configuration::Mode::Direct:
      break;
    case Configuration::Mode::Manual:
      state->autoConfigUrl = kManualConfigUrl;
      break;
    case Configuration::Mode::Script:
      state->autoConfigUrl = fromUtf8(state->config.scriptUrl);
      state->resolver = std::make_unique<detail::ScriptResolver>(state->config.scriptUrl,
                                                                 options.pac, options.diagnostics);
      break;
    case Configuration::Mode::AutoDetect:
      state->autoDetectUrl = kAutoDetectUrl;
      state->resolver =
          std::make_unique<detail::ScriptResolver>(std::string(), options.pac, options.diagnostics);
      break;
  }
  return std::shared_ptr<SystemProxies>(new SystemProxies(std::move(state)));
}

Source SystemProxies::source() const { return state_->config.source; }

std::vector<Proxy> SystemProxies::proxiesFor(std::string_view url) const {
  std::optional<url::Url> parsed = url::parseUrl(url);
  if (!parsed || detail::isAlwaysDirect(*parsed)) {
    return direct();
  }
  const Configuration& config = state_->config;
  switch (config.mode) {
    case Configuration::Mode::Direct:
      return direct();
    case Configuration::Mode::Manual: {
      if (config.bypass.matches(*parsed) != config.reversedBypass) {
        return direct();
      }
      const std::vector<Proxy>& proxies = config.manual.forScheme(parsed->scheme);
      return proxies.empty() ? direct() : proxies;
    }
    case Configuration::Mode::Script:
    case Configuration::Mode::AutoDetect: {
      detail::ScriptAnswer answer = state_->resolver->resolve(std::string(url));
      if (!answer.ok || answer.items.empty()) {
        return direct();
      }
      std::vector<Proxy> proxies;
      proxies.reserve(answer.items.size());
      for (const webproxy::pac::ProxyItem& item : answer.items) {
        Proxy proxy;
        // A PAC script's SOCKS means SOCKS4, as Chromium reads it.
        proxy.kind = item.kind == ProxyKind::Socks ? ProxyKind::Socks4 : item.kind;
        if (proxy.kind != ProxyKind::Direct) {
          proxy.host = item.host;
          proxy.port = item.port;
        }
        proxies.push_back(std::move(proxy));
      }
      return proxies;
    }
  }
  return direct();
}

std::wstring SystemProxies::findProxyForURL(const std::wstring& url,
                                            const std::wstring& configUrl) const {
  if (configUrl.empty() ||
      (configUrl != state_->autoConfigUrl && configUrl != state_->autoDetectUrl)) {
    return std::wstring();
  }
  webproxy::pac::ParsedAnswer answer;
  for (const Proxy& proxy : proxiesFor(toUtf8(url))) {
    answer.items.push_back(webproxy::pac::ProxyItem{proxy.kind, proxy.host, proxy.port});
  }
  return webproxy::pac::toProxyList(answer);
}

std::wstring SystemProxies::getAutoConfigURL() const { return state_->autoConfigUrl; }

std::wstring SystemProxies::getAutoDetectURL() const { return state_->autoDetectUrl; }

std::wstring SystemProxies::getManualServerList() const { return std::wstring(); }

std::shared_ptr<webproxy::ProxyProvider> createSystemProxyProvider(Options options) {
  return std::make_shared<webproxy::ProxyProvider>(
      SystemProxies::create(std::move(options)),
      std::vector<std::shared_ptr<webproxy::ProxyTypeIntf>>{});
}

}  // namespace webproxy::system
