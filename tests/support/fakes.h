// SPDX-License-Identifier: MIT
// Hand-written fakes that log every call into one shared journal, so that tests
// can state the order of calls across settings sources and proxy types.
#ifndef WEBPROXY_TESTS_SUPPORT_FAKES_H_
#define WEBPROXY_TESTS_SUPPORT_FAKES_H_

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "webproxy/proxy_info.h"
#include "webproxy/proxy_type.h"
#include "webproxy/system_proxies.h"

namespace webproxy::testing {

using Journal = std::vector<std::wstring>;

// The exception the fakes throw when told to.
struct FakeFailure : std::runtime_error {
  FakeFailure() : std::runtime_error("fake failure") {}
};

// A settings source with fixed settings and a fixed answer. Logs
// "getAutoDetectURL", "findProxyForURL(url, configUrl)" and so on.
class RecordingSettings : public SystemProxiesIntf {
 public:
  explicit RecordingSettings(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  std::wstring autoConfigURL;
  std::wstring autoDetectURL;
  std::wstring manualServerList;
  std::wstring answer;        // what findProxyForURL returns for any URL
  std::wstring throwingCall;  // the name of the one operation that throws, if any

  std::wstring findProxyForURL(const std::wstring& url,
                               const std::wstring& configUrl) const override {
    record(L"findProxyForURL", L"findProxyForURL(" + url + L", " + configUrl + L")");
    return answer;
  }
  std::wstring getAutoConfigURL() const override {
    record(L"getAutoConfigURL", L"getAutoConfigURL");
    return autoConfigURL;
  }
  std::wstring getAutoDetectURL() const override {
    record(L"getAutoDetectURL", L"getAutoDetectURL");
    return autoDetectURL;
  }
  std::wstring getManualServerList() const override {
    record(L"getManualServerList", L"getManualServerList");
    return manualServerList;
  }

 private:
  void record(const wchar_t* name, std::wstring entry) const {
    journal_->push_back(std::move(entry));
    if (throwingCall == name) throw FakeFailure();
  }

  std::shared_ptr<Journal> journal_;
};

// A proxy type that answers a fixed record, logs "name.isEnabled" and
// "name.getProxyForUrl(url)", and can throw from either or call back into a
// provider while it evaluates.
class RecordingType : public ProxyTypeIntf {
 public:
  RecordingType(std::shared_ptr<Journal> journal, std::wstring name, bool isOn, ProxyInfo answer)
      : enabled(isOn),
        record(std::move(answer)),
        journal_(std::move(journal)),
        name_(std::move(name)) {}

  bool enabled;
  ProxyInfo record;
  bool throwFromIsEnabled = false;
  bool throwFromGetProxy = false;
  std::function<void(const std::wstring&)> duringGetProxy;

  ProxyInfo getProxyForUrl(const std::wstring& url) const override {
    journal_->push_back(name_ + L".getProxyForUrl(" + url + L")");
    if (duringGetProxy) duringGetProxy(url);
    if (throwFromGetProxy) throw FakeFailure();
    return record;
  }
  bool isEnabled() const override {
    journal_->push_back(name_ + L".isEnabled");
    if (throwFromIsEnabled) throw FakeFailure();
    return enabled;
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::wstring name_;
};

}  // namespace webproxy::testing

#endif  // WEBPROXY_TESTS_SUPPORT_FAKES_H_
