// SPDX-License-Identifier: MIT
// The network monitor over a NETLINK_ROUTE socket, with the state its messages are compared to.
#include "config/network_monitor.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace webproxy::system::detail {
namespace {

// Dumps in the order requested: one at a time, as the kernel runs one per socket.
constexpr std::uint16_t kDumps[] = {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE};
constexpr int kDumpCount = 3;
constexpr unsigned kLinkState = IFF_UP | IFF_LOWER_UP | IFF_RUNNING;

template <typename T>
T read(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Calls `each(type, payload, length)` for the route attributes in [at, at + length).
template <typename Each>
void attributes(const char* at, std::size_t length, Each each) {
  while (length >= sizeof(rtattr)) {
    const auto attribute = read<rtattr>(at);
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length) return;
    each(attribute.rta_type, at + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
    const std::size_t step = std::min<std::size_t>(RTA_ALIGN(attribute.rta_len), length);
    at += step;
    length -= step;
  }
}

}  // namespace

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
  std::unique_ptr<NetworkMonitor> monitor(new NetworkMonitor(fd));
  // The state as it is now, so that the first messages compare with something. The kernel
  // answers at once; a few seconds bound a namespace under strain.
  monitor->dumpsLeft_ = kDumpCount;
  if (!monitor->requestDump()) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (monitor->dumping_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return nullptr;
    monitor->drain();
  }
  return monitor;
}

NetworkMonitor::NetworkMonitor(int fd) : fd_(fd) {}

NetworkMonitor::~NetworkMonitor() { ::close(fd_); }

int NetworkMonitor::fd() const { return fd_; }

bool NetworkMonitor::requestDump() {
  if (dumpsLeft_ == 0) {
    dumping_ = false;
    return true;
  }
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = kDumps[kDumpCount - dumpsLeft_];
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = ++sequence_ == 0 ? ++sequence_ : sequence_;
  request.body.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
  const auto* to = reinterpret_cast<const sockaddr*>(&kernel);
  if (sendto(fd_, &request, sizeof request, 0, to, sizeof kernel) < 0) return false;
  --dumpsLeft_;
  dumping_ = true;
  return true;
}

bool NetworkMonitor::handle(const char* message, std::size_t length) {
  const auto header = read<nlmsghdr>(message);
  const bool fromDump = header.nlmsg_seq != 0 && header.nlmsg_seq == sequence_;
  if (fromDump && (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR)) {
    requestDump();
    return false;
  }
  const char* payload = message + NLMSG_HDRLEN;
  const std::size_t size = length - NLMSG_HDRLEN;
  bool changed = false;
  switch (header.nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (size < sizeof(ifinfomsg)) return false;
      const auto link = read<ifinfomsg>(payload);
      if (header.nlmsg_type == RTM_DELLINK) {
        changed = links_.erase(link.ifi_index) != 0;
        break;
      }
      const unsigned state = link.ifi_flags & kLinkState;
      const auto [at, added] = links_.emplace(link.ifi_index, state);
      changed = added || at->second != state;
      at->second = state;
      break;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (size < sizeof(ifaddrmsg)) return false;
      const auto address = read<ifaddrmsg>(payload);
      std::uint32_t flags = address.ifa_flags;
      std::string local, peer;
      attributes(payload + NLMSG_ALIGN(sizeof(ifaddrmsg)),
                 size - std::min<std::size_t>(size, NLMSG_ALIGN(sizeof(ifaddrmsg))),
                 [&](unsigned type, const char* data, std::size_t bytes) {
                   if (type == IFA_LOCAL) local.assign(data, bytes);
                   if (type == IFA_ADDRESS) peer.assign(data, bytes);
                   if (type == IFA_FLAGS && bytes >= sizeof flags)
                     flags = read<std::uint32_t>(data);
                 });
      // IFA_LOCAL is the interface's own address; IFA_ADDRESS the peer's on point-to-point links.
      const Address key{address.ifa_family, static_cast<int>(address.ifa_index),
                        address.ifa_prefixlen, local.empty() ? peer : local};
      const bool usable = header.nlmsg_type == RTM_NEWADDR &&
                          (flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED)) == 0;
      changed = usable ? addresses_.insert(key).second : addresses_.erase(key) != 0;
      break;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (size < sizeof(rtmsg)) return false;
      const auto route = read<rtmsg>(payload);
      std::uint32_t table = route.rtm_table, priority = 0;
      std::string destination, gateway;
      int output = 0;
      attributes(payload + NLMSG_ALIGN(sizeof(rtmsg)),
                 size - std::min<std::size_t>(size, NLMSG_ALIGN(sizeof(rtmsg))),
                 [&](unsigned type, const char* data, std::size_t bytes) {
                   if (type == RTA_TABLE && bytes >= sizeof table)
                     table = read<std::uint32_t>(data);
                   if (type == RTA_PRIORITY && bytes >= sizeof priority) {
                     priority = read<std::uint32_t>(data);
                   }
                   if (type == RTA_OIF && bytes >= sizeof output) output = read<int>(data);
                   if (type == RTA_DST) destination.assign(data, bytes);
                   if (type == RTA_GATEWAY) gateway.assign(data, bytes);
                 });
      // The kernel's own routes (the local and broadcast tables, each address's prefix) follow
      // the addresses, which count already; cached clones are not routes.
      if (table != RT_TABLE_MAIN || route.rtm_protocol == RTPROT_KERNEL ||
          (route.rtm_flags & RTM_F_CLONED) != 0) {
        return false;
      }
      const Route key{route.rtm_family, route.rtm_dst_len, destination, gateway, output, priority};
      changed =
          header.nlmsg_type == RTM_NEWROUTE ? routes_.insert(key).second : routes_.erase(key) != 0;
      break;
    }
    default:
      return false;
  }
  return changed && !fromDump;
}

// Not const: reading consumes what the socket holds.
// NOLINTNEXTLINE(readability-make-member-function-const)
bool NetworkMonitor::drain() {
  bool changed = false;
  // 32 KiB holds a dump's batch of messages as the kernel sends them.
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // Messages were dropped: what is known may be stale, so it is read anew. A dump under
        // way is left to end; its replies still count.
        changed = true;
        links_.clear();
        addresses_.clear();
        routes_.clear();
        if (!dumping_) {
          dumpsLeft_ = kDumpCount;
          requestDump();
        } else {
          dumpsLeft_ = kDumpCount;
        }
        continue;
      }
      return changed;  // EAGAIN: nothing more pending
    }
    if (got == 0) return changed;
    // The framing of NLMSG_OK and NLMSG_NEXT, without their mixed-sign arithmetic.
    auto left = static_cast<std::size_t>(got);
    const char* at = buffer;
    while (left >= sizeof(nlmsghdr)) {
      const auto header = read<nlmsghdr>(at);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > left) break;
      changed = handle(at, header.nlmsg_len) || changed;
      const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), left);
      at += step;
      left -= step;
    }
  }
}

}  // namespace webproxy::system::detail
