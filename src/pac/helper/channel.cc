// SPDX-License-Identifier: MIT
// Frame reads and writes on the helper's socket. Any failure ends the helper: the host then sees
// end of file and reports the helper as failed.
#include "pac/helper/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "pac/spin.h"

namespace webproxy::pac::helper {
namespace {

[[noreturn]] void quit(int code) { _exit(code); }

void readExactly(char* data, std::size_t size) {
  // Polls for a while first: the host's next request usually follows the answer at once.
  const bool spinning = spin::useful();
  const auto spinUntil = std::chrono::steady_clock::now() + spin::kBudget;
  while (size > 0) {
    const bool polling = spinning && std::chrono::steady_clock::now() < spinUntil;
    const ssize_t got = ::recv(kSocket, data, size, polling ? MSG_DONTWAIT : 0);
    if (got < 0 && polling && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      spin::relax();
      continue;
    }
    if (got > 0) {
      data += got;
      size -= static_cast<std::size_t>(got);
    } else if (got == 0) {
      quit(0);  // the host closed its end
    } else if (errno != EINTR) {
      quit(1);
    }
  }
}

}  // namespace

void send(const protocol::HelperMessage& message) {
  const std::string frame = protocol::encode(message);
  const char* data = frame.data();
  std::size_t size = frame.size();
  while (size > 0) {
    const ssize_t sent = ::send(kSocket, data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
      data += sent;
      size -= static_cast<std::size_t>(sent);
    } else if (errno != EINTR) {
      quit(1);
    }
  }
}

protocol::HostMessage receive() {
  unsigned char prefix[4];
  readExactly(reinterpret_cast<char*>(prefix), sizeof prefix);
  const std::uint32_t length = protocol::frameLength(prefix);
  if (length > protocol::kMaxHostFrame) {
    quit(1);
  }
  std::string payload(length, '\0');
  readExactly(payload.data(), payload.size());
  std::string error;
  std::optional<protocol::HostMessage> message = protocol::decodeHostMessage(payload, &error);
  if (!message) {
    quit(1);
  }
  return std::move(*message);
}

}  // namespace webproxy::pac::helper
