// SPDX-License-Identifier: MIT
// The build-time cache's envelope: layout, checksum and checks.
#include "pac/helper/stencil_cache.h"

#include <cstring>

namespace webproxy::pac::helper {
namespace {

// magic (8) | header size (4) | payload size (4) | checksum (8) | build id size (4) | build id,
// zero-padded to a multiple of 16 | payload. Integers little-endian.
constexpr char kMagic[8] = {'q', 'v', 'w', 'p', 'j', 's', 'c', '1'};
constexpr std::size_t kFixed = 28;
// The header is padded to this multiple, which is what keeps the payload aligned.
constexpr std::size_t kAlign = 16;

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

std::uint64_t get(const std::uint8_t* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  }
  return value;
}

// Multiplying carries a changed bit upwards only; the xor with the shifted value brings high bits
// back down before the next word.
std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}

}  // namespace

std::uint64_t checksum(Bytes bytes) {
  // The size seeds the sum because the tail is zero-filled: "a" and "a" followed by a zero byte
  // have equal tails and differ only here.
  std::uint64_t h = mix(0x243f6a8885a308d3ull, bytes.size);
  std::size_t i = 0;
  for (; i + 8 <= bytes.size; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data + i, 8);
    h = mix(h, word);
  }
  std::uint64_t tail = 0;
  // Gathers the last 0 to 7 bytes: of 20 bytes, two words cover 16 and the tail holds 4. With none
  // left a zero word is still mixed in.
  for (std::size_t k = 0; i + k < bytes.size; ++k) {
    tail |= static_cast<std::uint64_t>(bytes.data[i + k]) << (8 * k);
  }
  return mix(h, tail);
}

std::vector<std::uint8_t> wrapCache(std::string_view buildId, Bytes payload) {
  std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
  // Rounds up to the next multiple of 16: an id of 20 bytes gives 48, one of 21 gives 64.
  const std::size_t header = (kFixed + buildId.size() + kAlign - 1) / kAlign * kAlign;
  put(out, header, 4);
  put(out, payload.size, 4);
  put(out, checksum(payload), 8);
  put(out, buildId.size(), 4);
  out.insert(out.end(), buildId.begin(), buildId.end());
  out.resize(header, 0);
  out.insert(out.end(), payload.data, payload.data + payload.size);
  return out;
}

Bytes unwrapCache(Bytes envelope, std::string_view buildId) {
  if (buildId.empty() || envelope.size < kFixed ||
      std::memcmp(envelope.data, kMagic, sizeof kMagic) != 0) {
    return {};
  }
  const std::uint64_t header = get(envelope.data + 8, 4);
  const std::uint64_t size = get(envelope.data + 12, 4);
  const std::uint64_t sum = get(envelope.data + 16, 8);
  const std::uint64_t idSize = get(envelope.data + 24, 4);
  // The order matters: the header is known to lie within the envelope before it is subtracted from
  // the size, and the id within the header before its bytes are compared.
  if (idSize != buildId.size() || header < kFixed + idSize || header % kAlign != 0 ||
      header > envelope.size || size != envelope.size - header ||
      std::memcmp(envelope.data + kFixed, buildId.data(), idSize) != 0) {
    return {};
  }
  const Bytes payload{envelope.data + header, static_cast<std::size_t>(size)};
  // The checksum comes last, as it reads the whole payload and needs the bounds proved above.
  if (payload.empty() || checksum(payload) != sum) {
    return {};
  }
  return payload;
}

}  // namespace webproxy::pac::helper
