// SPDX-License-Identifier: MIT
// The helper's end of the protocol: blocking frame reads and writes on its socket.
#ifndef WEBPROXY_SRC_PAC_HELPER_CHANNEL_H_
#define WEBPROXY_SRC_PAC_HELPER_CHANNEL_H_

#include "pac/protocol.h"

namespace webproxy::pac::helper {

// The descriptor the host hands its helper.
inline constexpr int kSocket = 3;

// Sends one message; the helper exits when the host has gone.
void send(const protocol::HelperMessage& message);
// Waits for the host's next message; the helper exits on end of file or a malformed message.
protocol::HostMessage receive();

}  // namespace webproxy::pac::helper

#endif  // WEBPROXY_SRC_PAC_HELPER_CHANNEL_H_
