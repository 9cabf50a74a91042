// SPDX-License-Identifier: MIT
// The host's own addresses for myIpAddress() and myIpAddressEx(), found without sending anything.
#ifndef WEBPROXY_SRC_PAC_MY_IP_H_
#define WEBPROXY_SRC_PAC_MY_IP_H_

#include <string>
#include <vector>

namespace webproxy::pac {

// The address of the interface the default IPv4 route leaves by (else the IPv6 one); 127.0.0.1
// when there is no such route.
std::string defaultRouteAddress();

// Every address of the host's interfaces that is up, IPv4 first, without loopback and link-local
// addresses; the default route's address when that finds none; empty when there is none either.
std::vector<std::string> interfaceAddresses();

}  // namespace webproxy::pac

#endif  // WEBPROXY_SRC_PAC_MY_IP_H_
