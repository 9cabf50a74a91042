// SPDX-License-Identifier: MIT
// The network monitor over a NETLINK_ROUTE socket.
#include "config/network_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace webproxy::system::detail {

std::unique_ptr<NetworkMonitor> NetworkMonitor::open() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  return std::unique_ptr<NetworkMonitor>(new NetworkMonitor(fd));
}

NetworkMonitor::NetworkMonitor(int fd) : fd_(fd) {}

NetworkMonitor::~NetworkMonitor() { ::close(fd_); }

int NetworkMonitor::fd() const { return fd_; }

bool NetworkMonitor::drain() {
  bool changed = false;
  // 8 KiB holds the largest message the kernel multicasts to these groups.
  char buffer[8192];
  for (;;) {
    const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: the kernel dropped messages, so a change went unseen.
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      return changed;  // EAGAIN: nothing more pending
    }
    if (got == 0) return changed;
    // The framing of NLMSG_OK and NLMSG_NEXT, without their mixed-sign arithmetic.
    auto left = static_cast<std::size_t>(got);
    const char* at = buffer;
    while (left >= sizeof(nlmsghdr)) {
      nlmsghdr header;
      std::memcpy(&header, at, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > left) break;
      switch (header.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          changed = true;
          break;
        default:
          break;
      }
      const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), left);
      at += step;
      left -= step;
    }
  }
}

}  // namespace webproxy::system::detail
