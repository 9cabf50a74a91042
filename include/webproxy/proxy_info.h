// SPDX-License-Identifier: MIT
// webproxy::ProxyInfo: one proxy server as a plain value.
#ifndef WEBPROXY_PROXY_INFO_H_
#define WEBPROXY_PROXY_INFO_H_

#include <string>
#include <utility>

#include "webproxy/export.h"

namespace webproxy {

namespace detail {
struct ProxyInfoAccess;
}  // namespace detail

// One proxy server: where it is (host, port) and the credentials that go with
// it (user name, password). Nothing is validated or normalised: any text is a
// valid host, user name or password, and any int a valid port, zero and
// negative values included. Records the library produces carry an empty user
// name and password.
//
// A record owns its strings; copies are deep and independent. Several threads
// may read one record at once; a setter or an assignment needs it to itself.
class WEBPROXY_API ProxyInfo {
 public:
  // Copies `host`; the user name and password are empty.
  ProxyInfo(const std::wstring& host, int port);
  // Copies all three strings. The user name comes before the password.
  ProxyInfo(const std::wstring& host, int port, const std::wstring& userName,
            const std::wstring& password);

  // The string getters return references to the record's own fields: valid as
  // long as the record lives, and they show later changes made by the setters.
  const std::wstring& getHost() const;
  int getPort() const;
  const std::wstring& getUserName() const;
  const std::wstring& getPassword() const;

  // Each setter changes its own field and no other. A setter that fails to
  // allocate leaves the record as it was.
  void setHost(const std::wstring& host);
  void setPort(int port);
  void setUserName(const std::wstring& userName);
  void setPassword(const std::wstring& password);

 private:
  friend struct detail::ProxyInfoAccess;
  struct AdoptHost {};
  // Library-internal: takes over a host the parser has already built, so that
  // a parsed record costs one allocation rather than two.
  ProxyInfo(AdoptHost, std::wstring&& host, int port) noexcept
      : host_(std::move(host)), port_(port) {}

  std::wstring host_;
  std::wstring password_;
  int port_;
  std::wstring userName_;
};

}  // namespace webproxy

#endif  // WEBPROXY_PROXY_INFO_H_
