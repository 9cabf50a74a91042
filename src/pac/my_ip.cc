// SPDX-License-Identifier: MIT
// Finding the host's addresses. connect() on a UDP socket only asks the kernel for a route and
// a source address; no packet leaves the host.
#include "pac/my_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace webproxy::pac {
namespace {

// Finds addresses in two ways: by asking the kernel which source address it would use towards an
// outside target, and by walking the list of interfaces. The single-address query uses the route
// alone, trying IPv4 before IPv6. The list query walks the interfaces, filters and deduplicates
// them, and turns to the route only when nothing remains. Failures do not reach the caller as
// errors; they lead to the next source, then to loopback or an empty list.
std::string text(const sockaddr* address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  // Any family but AF_INET is read as IPv6, so callers must pass one of these two.
  const void* raw =
      address->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return inet_ntop(address->sa_family, raw, buffer, sizeof buffer) != nullptr ? buffer : "";
}

// The source address the kernel would use towards a documentation address (never answered).
std::optional<std::string> routeSource(int family) {
  const int s = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Fails, for example, where the kernel has no support for the family; the callers then go on to
  // the next one.
  if (s < 0) {
    return std::nullopt;
  }
  sockaddr_storage target{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(53);
    inet_pton(AF_INET, "192.0.2.1", &v4->sin_addr);
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(53);
    inet_pton(AF_INET6, "2001:db8::1", &v6->sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  std::optional<std::string> found;
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  // connect() fixes the socket's source address and getsockname() reads it back. Without a route
  // connect() fails and `found` stays empty.
  if (::connect(s, reinterpret_cast<const sockaddr*>(&target), length) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
    found = text(reinterpret_cast<const sockaddr*>(&local));
  }
  ::close(s);
  return found;
}

bool usable(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (a >> 24) != 127 && (a >> 16) != 0xa9fe;  // loopback, link-local
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_LINKLOCAL(&a) && !IN6_IS_ADDR_UNSPECIFIED(&a);
  }
  return false;
}

}  // namespace

std::string defaultRouteAddress() {
  for (int family : {AF_INET, AF_INET6}) {
    if (std::optional<std::string> found = routeSource(family); found && !found->empty()) {
      return *found;
    }
  }
  return "127.0.0.1";
}

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    // The families form the outer loop, so the list is walked twice and IPv4 comes first whatever
    // the interfaces' order.
    for (int family : {AF_INET, AF_INET6}) {
      for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An entry may have no address at all, so the null test has to come first.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family ||
            (i->ifa_flags & IFF_UP) == 0 || !usable(i->ifa_addr)) {
          continue;
        }
        std::string address = text(i->ifa_addr);
        if (!address.empty() &&
            std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
          addresses.push_back(std::move(address));
        }
      }
    }
    freeifaddrs(list);
  }
  // Also reached when getifaddrs() failed. Gives at most one address per family, and these do not
  // pass through usable().
  if (addresses.empty()) {
    for (int family : {AF_INET, AF_INET6}) {
      if (std::optional<std::string> found = routeSource(family); found && !found->empty()) {
        addresses.push_back(*found);
      }
    }
  }
  return addresses;
}

}  // namespace webproxy::pac
