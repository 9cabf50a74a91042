// SPDX-License-Identifier: MIT
// webproxy::ProxyInfo, defined out of line so the exported interface is exactly its
// constructors, getters and setters.
#include "webproxy/proxy_info.h"

namespace webproxy {

ProxyInfo::ProxyInfo(const std::wstring& host, int port) : host_(host), port_(port) {}

ProxyInfo::ProxyInfo(const std::wstring& host, int port, const std::wstring& userName,
                     const std::wstring& password)
    : host_(host), password_(password), port_(port), userName_(userName) {}

const std::wstring& ProxyInfo::getHost() const { return host_; }
int ProxyInfo::getPort() const { return port_; }
const std::wstring& ProxyInfo::getUserName() const { return userName_; }
const std::wstring& ProxyInfo::getPassword() const { return password_; }

void ProxyInfo::setHost(const std::wstring& host) { host_ = host; }
void ProxyInfo::setPort(int port) { port_ = port; }
void ProxyInfo::setUserName(const std::wstring& userName) { userName_ = userName; }
void ProxyInfo::setPassword(const std::wstring& password) { password_ = password; }

}  // namespace webproxy
