// SPDX-License-Identifier: MIT
// The direct way to read a proxy list string, kept here only as a baseline for
// the parser benchmarks: split the whole list into entry strings first, then
// cut each one with substr and convert the port with std::stoi.
#ifndef WEBPROXY_BENCH_SPLIT_FIRST_H_
#define WEBPROXY_BENCH_SPLIT_FIRST_H_

#include <stdexcept>
#include <string>
#include <vector>

#include "webproxy/proxy_info.h"

namespace bench {

inline webproxy::ProxyInfo splitFirstExtract(const std::wstring& list, const std::wstring& url) {
  std::vector<std::wstring> entries;
  std::wstring::size_type from = 0;
  for (;;) {
    const auto at = list.find_first_of(L" ;", from);
    entries.push_back(list.substr(from, at == std::wstring::npos ? std::wstring::npos : at - from));
    if (at == std::wstring::npos) break;
    from = at + 1;
  }
  for (const std::wstring& entry : entries) {
    std::wstring address;
    const auto equals = entry.find(L'=');
    if (equals == std::wstring::npos) {
      address = entry;
    } else {
      const std::wstring prefix = entry.substr(0, equals) + L"://";
      if (url.compare(0, prefix.size(), prefix) != 0) continue;
      address = entry.substr(equals + 1);
    }
    const auto mark = address.find(L"://");
    if (mark != std::wstring::npos) address = address.substr(mark + 3);
    std::wstring host = address;
    std::wstring portText;
    const bool bracketed = !address.empty() && address[0] == L'[';
    const auto close = bracketed ? address.find(L']') : std::wstring::npos;
    if (close != std::wstring::npos &&
        (close + 1 == address.size() || address[close + 1] == L':')) {
      host = address.substr(1, close - 1);
      if (close + 1 != address.size()) portText = address.substr(close + 2);
    } else if (const auto colon = address.find(L':'); colon != std::wstring::npos) {
      host = address.substr(0, colon);
      portText = address.substr(colon + 1);
    }
    int port = 0;
    try {
      port = std::stoi(portText);
    } catch (const std::logic_error&) {  // no digits, or out of range
      port = 0;
    }
    return webproxy::ProxyInfo(host, port);
  }
  return webproxy::ProxyInfo(std::wstring(), 0);
}

}  // namespace bench

#endif  // WEBPROXY_BENCH_SPLIT_FIRST_H_
