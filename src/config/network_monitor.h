// SPDX-License-Identifier: MIT
// NetworkMonitor: a netlink socket that tells of changes to the machine's links, addresses and
// routes.
#ifndef WEBPROXY_SRC_CONFIG_NETWORK_MONITOR_H_
#define WEBPROXY_SRC_CONFIG_NETWORK_MONITOR_H_

#include <memory>

namespace webproxy::system::detail {

// A NETLINK_ROUTE socket subscribed to link, IPv4 and IPv6 address and IPv4 and IPv6 route
// changes of the network namespace it was opened in. Nonblocking and close-on-exec: the owner
// polls fd() for input and calls drain(). Whether a change matters for proxies (a new network,
// a new domain) is not judged here; callers debounce, since one change comes as a burst.
class NetworkMonitor {
 public:
  // Null when the socket cannot be made or bound (errno says why).
  static std::unique_ptr<NetworkMonitor> open();
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // The socket, for poll or epoll (readable: call drain()).
  int fd() const;

  // Reads every message pending without blocking. True when one told of a link, address or
  // route change, or when the kernel dropped messages because the socket's buffer was full (a
  // change was missed, so one is assumed).
  bool drain();

 private:
  explicit NetworkMonitor(int fd);
  int fd_;
};

}  // namespace webproxy::system::detail

#endif  // WEBPROXY_SRC_CONFIG_NETWORK_MONITOR_H_
