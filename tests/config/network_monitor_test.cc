// SPDX-License-Identifier: MIT
// The network monitor against the kernel, in a private network namespace of a forked child.
#include "config/network_monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/in_child.h"

namespace webproxy::system::detail {
namespace {

// Runs `body` in a forked child inside a new network namespace; what it returns (empty: all
// well), and how the child failed if it did.
std::string inPrivateNetwork(std::string (*body)()) {
  return webproxy::system::testing::inForkedChild(
      [body] { return unshare(CLONE_NEWNET) == 0 ? body() : "unshare(CLONE_NEWNET) failed"; });
}

bool readableWithin(int fd, int milliseconds) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, milliseconds) == 1 && (entry.revents & POLLIN) != 0;
}

std::string seesEachChange() {
  const std::unique_ptr<NetworkMonitor> monitor = NetworkMonitor::open();
  if (!monitor) return "open failed";
  const int flags = fcntl(monitor->fd(), F_GETFL);
  const int fdFlags = fcntl(monitor->fd(), F_GETFD);
  if ((flags & O_NONBLOCK) == 0 || (fdFlags & FD_CLOEXEC) == 0) {
    return "the socket is not nonblocking and close-on-exec";
  }
  if (monitor->drain()) return "a change before any was made";
  // This kernel has no dummy links; a veth pair stands in for a network adapter.
  const char* const kChanges[] = {
      "ip link add wpa type veth peer name wpb",
      "ip link set wpa up",
      "ip addr add 10.77.0.1/24 dev wpa",
      "ip -6 addr add fd00:77::1/64 dev wpa nodad",
      "ip route add 10.78.0.0/16 via 10.77.0.2 dev wpa",
      "ip addr del 10.77.0.1/24 dev wpa",
      "ip link del wpa",
  };
  for (const char* change : kChanges) {
    if (std::system((std::string(change) + " 2>&1").c_str()) != 0) {
      return std::string("cannot run: ") + change;
    }
    if (!readableWithin(monitor->fd(), 5000)) return std::string("no event after: ") + change;
    if (!monitor->drain()) return std::string("drain saw no change after: ") + change;
    // Everything pending was read: nothing is left to tell.
    if (monitor->drain()) return std::string("a second change after: ") + change;
  }
  return {};
}

TEST(NetworkMonitorTest, SeesLinkAddressAndRouteChanges) {
  EXPECT_EQ(inPrivateNetwork(seesEachChange), "");
}

// What the kernel says again about what it said before is no change: renewed lifetimes (as
// router advertisements renew them), link messages that leave the link's state, addresses not
// yet usable. Some of it was there before the monitor opened.
std::string ignoresWhatChangesNothing() {
  const char* const kBefore[] = {
      "ip link add wpa type veth peer name wpb",
      "ip link set wpa up",
      "ip addr add 10.77.0.1/24 dev wpa valid_lft 600 preferred_lft 600",
      "ip route add 10.78.0.0/16 via 10.77.0.2 dev wpa",
  };
  for (const char* command : kBefore) {
    if (std::system(command) != 0) return std::string("cannot run: ") + command;
  }
  const std::unique_ptr<NetworkMonitor> monitor = NetworkMonitor::open();
  if (!monitor) return "open failed";
  if (monitor->drain()) return "a change before any was made";
  const struct {
    const char* command;
    bool change;
  } kSteps[] = {
      {"ip addr change 10.77.0.1/24 dev wpa valid_lft 300 preferred_lft 300", false},
      {"ip link set wpa mtu 1400", false},
      // Duplicate address detection cannot end without a carrier: tentative for good.
      {"ip -6 addr add fd00:78::1/64 dev wpa", false},
      {"ip addr change 10.77.0.1/24 dev wpa valid_lft 300 preferred_lft 0", true},  // deprecated
      {"ip addr change 10.77.0.1/24 dev wpa valid_lft 300 preferred_lft 300", true},
      {"ip addr add 10.77.0.9/24 dev wpa", true},
      {"ip route del 10.78.0.0/16", true},
      {"ip link set wpb up", true},  // both ends up: a carrier
  };
  for (const auto& step : kSteps) {
    if (std::system(step.command) != 0) return std::string("cannot run: ") + step.command;
    if (!readableWithin(monitor->fd(), 5000))
      return std::string("no message after: ") + step.command;
    // The last message of a burst may come a moment after the first.
    bool changed = monitor->drain();
    while (readableWithin(monitor->fd(), 100)) changed = monitor->drain() || changed;
    if (changed != step.change) {
      return std::string(step.change ? "no change seen after: " : "a change seen after: ") +
             step.command;
    }
  }
  return {};
}

TEST(NetworkMonitorTest, IgnoresWhatChangesNothing) {
  EXPECT_EQ(inPrivateNetwork(ignoresWhatChangesNothing), "");
}

// A burst larger than the socket's buffer: the kernel drops messages, which counts as a
// change, and what is known is read anew, so later messages still compare right.
std::string readsTheStateAgainAfterAnOverflow() {
  if (std::system("ip link add wpa type veth peer name wpb && ip link set wpa up") != 0) {
    return "cannot make a link";
  }
  const std::unique_ptr<NetworkMonitor> monitor = NetworkMonitor::open();
  if (!monitor) return "open failed";
  const int small = 1;  // the kernel's least
  setsockopt(monitor->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string batch;
  for (int i = 1; i <= 200; ++i) {
    batch += "address add 10.79.0." + std::to_string(i) + "/16 dev wpa\n";
  }
  if (std::system(("printf '" + batch + "' | ip -batch -").c_str()) != 0) {
    return "cannot add the addresses";
  }
  const int large = 1 << 20;
  setsockopt(monitor->fd(), SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
  if (!monitor->drain()) return "the overflow was not a change";
  while (readableWithin(monitor->fd(), 200)) monitor->drain();  // the state read anew
  if (std::system("ip addr change 10.79.0.190/16 dev wpa valid_lft 300 preferred_lft 300") != 0) {
    return "cannot renew an address";
  }
  if (!readableWithin(monitor->fd(), 5000)) return "no message after the renewal";
  if (monitor->drain()) return "a renewed address counted as a change after the overflow";
  if (std::system("ip addr del 10.79.0.190/16 dev wpa") != 0) return "cannot delete an address";
  if (!readableWithin(monitor->fd(), 5000) || !monitor->drain()) {
    return "a deleted address was no change after the overflow";
  }
  return {};
}

TEST(NetworkMonitorTest, ReadsTheStateAgainAfterAnOverflow) {
  EXPECT_EQ(inPrivateNetwork(readsTheStateAgainAfterAnOverflow), "");
}

std::string seesNothingOfOtherNamespaces() {
  const std::unique_ptr<NetworkMonitor> monitor = NetworkMonitor::open();
  if (!monitor) return "open failed";
  // A link made in yet another namespace is not this one's change.
  if (std::system("unshare --net ip link add wpc type veth peer name wpd") != 0) {
    return "cannot make a link in another namespace";
  }
  if (readableWithin(monitor->fd(), 300) && monitor->drain()) {
    return "a change of another namespace was seen";
  }
  return {};
}

TEST(NetworkMonitorTest, SeesOnlyItsOwnNamespace) {
  EXPECT_EQ(inPrivateNetwork(seesNothingOfOtherNamespaces), "");
}

}  // namespace
}  // namespace webproxy::system::detail
