// SPDX-License-Identifier: MIT
// libFuzzer target for the host's side of the helper protocol: whatever bytes a compromised
// helper sends, in whatever pieces, the host's stream reader must neither crash nor overread
// (the sanitizers watch), must stop at the first bad frame, and every message it accepts must
// encode back to the very frame it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pac/protocol.h"

namespace proto = webproxy::pac::protocol;

// NOLINTNEXTLINE(readability-identifier-naming): the name is libFuzzer's
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses the size of the pieces the stream arrives in (1..256 bytes).
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = std::size_t{data[0]} + 1;
  const auto* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;

  proto::HelperStream stream;
  std::size_t fed = 0;
  std::size_t consumed = 0;  // bytes of whole frames accepted so far
  bool broken = false;
  while (!broken && fed < length) {
    const std::size_t n = length - fed < piece ? length - fed : piece;
    stream.append(bytes + fed, n);
    fed += n;
    for (;;) {
      proto::HelperMessage message;
      std::string error;
      const proto::HelperStream::Next next = stream.next(&message, &error);
      if (next == proto::HelperStream::Next::NeedMore) {
        break;
      }
      if (next == proto::HelperStream::Next::Broken) {
        if (error.empty()) {
          std::abort();  // a refusal always says why
        }
        broken = true;
        break;
      }
      const std::string frame = proto::encode(message);
      if (frame.size() > length - consumed ||
          frame.compare(0, frame.size(), bytes + consumed, frame.size()) != 0) {
        std::abort();  // accepted bytes that do not re-encode to themselves
      }
      consumed += frame.size();
    }
  }
  return 0;
}
