// SPDX-License-Identifier: MIT
// NetworkMonitor: a netlink socket that tells of changes to the machine's links, addresses and
// routes.
#ifndef WEBPROXY_SRC_CONFIG_NETWORK_MONITOR_H_
#define WEBPROXY_SRC_CONFIG_NETWORK_MONITOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

namespace webproxy::system::detail {

// A NETLINK_ROUTE socket subscribed to link, IPv4 and IPv6 address and IPv4 and IPv6 route
// changes of the network namespace it was opened in. Nonblocking and close-on-exec: the owner
// polls fd() for input and calls drain(). Callers debounce, since one change comes as a burst.
//
// It keeps the state the kernel reports (read in full at open): whether each link is up and
// has a carrier, the usable addresses (not tentative, deprecated or failed), the main table's
// routes. A message that leaves that state as it was is no change: the kernel repeats
// addresses and routes whenever their lifetimes are renewed (IPv6 router advertisements, every
// few minutes on many networks) and links for wireless scan events, none of which is a new
// network.
class NetworkMonitor {
 public:
  // Null when the socket cannot be made or bound, or the state cannot be read.
  static std::unique_ptr<NetworkMonitor> open();
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // The socket, for poll or epoll (readable: call drain()).
  int fd() const;

  // Reads every message pending without blocking. True when one changed a link's state, an
  // address or a route, or when the kernel dropped messages because the socket's buffer was
  // full (a change may have been missed: the state is then read anew).
  bool drain();

 private:
  // family, interface, prefix length, address bytes
  using Address = std::tuple<unsigned, int, unsigned, std::string>;
  // family, destination length, destination, gateway, output interface, priority
  using Route = std::tuple<unsigned, unsigned, std::string, std::string, int, std::uint32_t>;

  explicit NetworkMonitor(int fd);
  bool requestDump();  // the next of links, addresses, routes still to read
  bool handle(const char* message, std::size_t length);  // true: a change

  int fd_;
  std::uint32_t sequence_ = 0;  // of the dump under way; multicast messages have 0
  int dumpsLeft_ = 0;           // dumps still to request after the one under way
  bool dumping_ = false;
  std::map<int, unsigned> links_;  // interface -> IFF_UP | IFF_LOWER_UP | IFF_RUNNING
  std::set<Address> addresses_;
  std::set<Route> routes_;
};

}  // namespace webproxy::system::detail

#endif  // WEBPROXY_SRC_CONFIG_NETWORK_MONITOR_H_
