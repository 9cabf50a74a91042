// SPDX-License-Identifier: MIT
// Encoding and checked decoding of the helper protocol's messages.
#include "pac/protocol.h"

#include <type_traits>

namespace webproxy::pac::protocol {
namespace {

// Turns the messages between host and helper into frames and back. A frame is a four-byte length,
// then a payload of version, type, id and the type's own fields, with integers least significant
// byte first. Writer builds a frame; Reader takes a payload apart and remembers the first failure,
// so the decoders read all fields and check once at the end. HelperStream gathers the bytes a
// helper sends and hands out one decoded message at a time. Encoder and decoder must name the
// fields in the same order, as nothing in the payload labels them.
class Writer {
 public:
  // The four zero bytes hold the place of the length, which finish() fills in once it is known.
  explicit Writer(Type type) : out_(4, '\0') {
    out_.push_back(static_cast<char>(kVersion));
    out_.push_back(static_cast<char>(type));
  }
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
      out_.push_back(static_cast<char>((v >> shift) & 0xffu));
    }
  }
  void u64(std::uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) {
      out_.push_back(static_cast<char>((v >> shift) & 0xffu));
    }
  }
  // Signed values travel as their two's complement bits: -1 becomes four bytes of 0xff, and Reader
  // casts them back.
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void list(const std::vector<std::string>& items) {
    u32(static_cast<std::uint32_t>(items.size()));
    for (const std::string& item : items) {
      str(item);
    }
  }
  // The length leaves out its own four bytes: an Alert with the text "hi" has 2 of header, 4 of
  // id, 4 of string length and 2 of text, so 12. Moves the buffer out, so it must be the last call
  // on a Writer.
  std::string finish() {
    const auto length = static_cast<std::uint32_t>(out_.size() - 4);
    for (std::size_t i = 0; i < 4; ++i) {
      out_[i] = static_cast<char>((length >> (8 * i)) & 0xffu);
    }
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Reads fields from a payload; the first failure sticks and every later read yields zero.
class Reader {
 public:
  // Only a view is kept: the payload must outlive the Reader.
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  // False after a failure even when nothing is left, so this one test covers both missing and
  // surplus bytes.
  bool atEnd() const { return ok_ && in_.empty(); }
  std::uint8_t u8() {
    if (!take(1)) {
      return 0;
    }
    return byte(0);
  }
  std::uint32_t u32() {
    if (!take(4)) {
      return 0;
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      v |= static_cast<std::uint32_t>(byte(i)) << (8 * i);
    }
    return v;
  }
  std::uint64_t u64() {
    if (!take(8)) {
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      v |= static_cast<std::uint64_t>(byte(i)) << (8 * i);
    }
    return v;
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  std::string str(std::size_t max) {
    const std::uint32_t length = u32();
    // The limit is tested before anything is copied. If the length itself could not be read it is
    // 0, but take() still refuses, as the failure sticks.
    if (length > max || !take(length)) {
      ok_ = false;
      return {};
    }
    return std::string(taken_);
  }
  std::vector<std::string> list(std::size_t maxItems, std::size_t maxEach) {
    const std::uint32_t count = u32();
    std::vector<std::string> items;
    // A count above the limit is refused before any item is read. The loop below also ends at the
    // first bad item, so a large count over a short payload costs little.
    if (count > maxItems) {
      ok_ = false;
      return items;
    }
    for (std::uint32_t i = 0; i < count && ok_; ++i) {
      items.push_back(str(maxEach));
    }
    return items;
  }

 private:
  // Cuts the next n bytes off the input and leaves them in taken_, where they stay until the next
  // call. Takes all n or nothing.
  bool take(std::size_t n) {
    if (!ok_ || in_.size() < n) {
      ok_ = false;
      taken_ = {};
      return false;
    }
    taken_ = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  // `i` must be below the n of the last successful take(). The cast stops a byte such as 0xff from
  // being sign-extended when it is widened.
  std::uint8_t byte(std::size_t i) const { return static_cast<std::uint8_t>(taken_[i]); }

  std::string_view in_;
  std::string_view taken_;
  bool ok_ = true;
};

void writeClock(Writer& w, const Clock& c) {
  // This order is the wire format; readClock() has to follow it.
  for (std::int32_t v : {c.year, c.month, c.day, c.hours, c.minutes, c.seconds, c.weekday}) {
    w.i32(v);
  }
}

Clock readClock(Reader& r) {
  Clock c;
  // Any 32-bit value is accepted here; the ranges of month, hour and so on are not checked.
  c.year = r.i32();
  c.month = r.i32();
  c.day = r.i32();
  c.hours = r.i32();
  c.minutes = r.i32();
  c.seconds = r.i32();
  c.weekday = r.i32();
  return c;
}

// The version and type; fails on anything else.
std::optional<Type> readHeader(Reader& r, std::string* error) {
  const std::uint8_t version = r.u8();
  const std::uint8_t type = r.u8();
  if (!r.ok()) {
    *error = "message shorter than its header";
    return std::nullopt;
  }
  // Tested before the type is used, since a type number has its meaning only within a version.
  if (version != kVersion) {
    *error =
        "protocol version " + std::to_string(version) + ", expected " + std::to_string(kVersion);
    return std::nullopt;
  }
  // An unknown number passes through here and is refused by the default case of the decoders.
  return static_cast<Type>(type);
}

// The last step of each decoded message: hands it on only when every field was read and no byte is
// left over. Until then its fields may hold the zeros and empty strings of failed reads.
template <typename T>
std::optional<T> finish(const Reader& r, T message, std::string* error) {
  if (!r.atEnd()) {
    *error = r.ok() ? "message longer than its fields" : "message field out of bounds";
    return std::nullopt;
  }
  return message;
}

}  // namespace

std::string encode(const HostMessage& message) {
  return std::visit(
      [](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Load>) {
          Writer w(Type::Load);
          // A Load has no id, but a zero is written in its place so that the id stands at the same
          // offset in every message.
          w.u32(0);
          w.u64(m.memoryLimit);
          w.i64(m.utcMs);
          w.str(m.name);
          w.str(m.script);
          return w.finish();
        } else if constexpr (std::is_same_v<M, Evaluate>) {
          Writer w(Type::Evaluate);
          w.u32(m.id);
          w.str(m.url);
          w.str(m.host);
          w.i64(m.utcMs);
          writeClock(w, m.local);
          return w.finish();
        } else {
          Writer w(Type::Reply);
          w.u32(m.id);
          w.list(m.values);
          return w.finish();
        }
      },
      message);
}

std::string encode(const HelperMessage& message) {
  return std::visit(
      [](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Query>) {
          Writer w(Type::Query);
          w.u32(m.id);
          w.u8(static_cast<std::uint8_t>(m.kind));
          w.str(m.name);
          return w.finish();
        } else if constexpr (std::is_same_v<M, Alert>) {
          Writer w(Type::Alert);
          w.u32(m.id);
          w.str(m.text);
          return w.finish();
        } else {
          Writer w(Type::Result);
          w.u32(m.id);
          w.u8(static_cast<std::uint8_t>(m.code));
          w.str(m.text);
          return w.finish();
        }
      },
      message);
}

std::optional<HostMessage> decodeHostMessage(std::string_view payload, std::string* error) {
  Reader r(payload);
  const std::optional<Type> type = readHeader(r, error);
  if (!type) {
    return std::nullopt;
  }
  // Read before the type is looked at, as all types have it here. In a payload that is too short
  // it becomes 0, and finish() reports the failure.
  const std::uint32_t id = r.u32();
  switch (*type) {
    case Type::Load: {
      Load m;
      if (id != 0) {
        *error = "a Load with an id";
        return std::nullopt;
      }
      m.memoryLimit = r.u64();
      m.utcMs = r.i64();
      m.name = r.str(kMaxText);
      m.script = r.str(kMaxScript);
      return finish<HostMessage>(r, std::move(m), error);
    }
    case Type::Evaluate: {
      Evaluate m;
      m.id = id;
      m.url = r.str(kMaxUrl);
      m.host = r.str(kMaxUrl);
      m.utcMs = r.i64();
      m.local = readClock(r);
      return finish<HostMessage>(r, std::move(m), error);
    }
    case Type::Reply: {
      Reply m;
      m.id = id;
      m.values = r.list(kMaxListItems, kMaxText);
      return finish<HostMessage>(r, std::move(m), error);
    }
    default:
      *error = "unexpected message type " + std::to_string(static_cast<int>(*type));
      return std::nullopt;
  }
}

std::optional<HelperMessage> decodeHelperMessage(std::string_view payload, std::string* error) {
  // HelperStream has already refused longer frames by their prefix; this holds the same limit for
  // a payload passed in directly.
  if (payload.size() > kMaxHelperFrame) {
    *error = "message of " + std::to_string(payload.size()) + " bytes";
    return std::nullopt;
  }
  Reader r(payload);
  const std::optional<Type> type = readHeader(r, error);
  if (!type) {
    return std::nullopt;
  }
  const std::uint32_t id = r.u32();
  switch (*type) {
    case Type::Query: {
      Query m;
      m.id = id;
      const std::uint8_t kind = r.u8();
      // Checked before the cast, so that `kind` only ever holds a known value. A missing byte
      // reads as 0 and is refused here as well.
      if (kind < 1 || kind > 3) {
        *error = "unknown query " + std::to_string(kind);
        return std::nullopt;
      }
      m.kind = static_cast<Query::Kind>(kind);
      m.name = r.str(kMaxText);
      return finish<HelperMessage>(r, std::move(m), error);
    }
    case Type::Alert: {
      Alert m;
      m.id = id;
      m.text = r.str(kMaxText);
      return finish<HelperMessage>(r, std::move(m), error);
    }
    case Type::Result: {
      Result m;
      m.id = id;
      const std::uint8_t code = r.u8();
      // A missing byte reads as 0 and passes this test; finish() then refuses the message.
      if (code > 3) {
        *error = "unknown result code " + std::to_string(code);
        return std::nullopt;
      }
      m.code = static_cast<Result::Code>(code);
      m.text = r.str(kMaxText);
      return finish<HelperMessage>(r, std::move(m), error);
    }
    default:
      *error = "unexpected message type " + std::to_string(static_cast<int>(*type));
      return std::nullopt;
  }
}

std::uint32_t idOf(const HostMessage& message) {
  return std::visit(
      [](const auto& m) -> std::uint32_t {
        // Load has no id member, so the generic branch would not compile for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Load>) {
          return 0;
        } else {
          return m.id;
        }
      },
      message);
}

std::uint32_t idOf(const HelperMessage& message) {
  return std::visit([](const auto& m) { return m.id; }, message);
}

std::uint32_t frameLength(const unsigned char prefix[4]) {
  // Each byte is widened before its shift, as a top byte of 0x80 or more would not fit a signed
  // int. The bytes 0c 01 00 00 give 12 + 256 = 268.
  return static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
         static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
}

void HelperStream::append(const char* data, std::size_t size) {
  // Drop what was read before growing, so the buffer never holds more than a frame and a read.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > kMaxHelperFrame) {
    // Moves the unread rest to the front. Waiting until more than a frame's worth has been read
    // keeps such moves rare.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, size);
}

bool HelperStream::complete() const {
  const std::size_t available = buffer_.size() - start_;
  if (available < 4) {
    return false;
  }
  const std::uint32_t length =
      frameLength(reinterpret_cast<const unsigned char*>(buffer_.data() + start_));
  // A length over the limit counts as complete: next() reports it as broken at once, without
  // waiting for more bytes.
  return length > kMaxHelperFrame || available - 4 >= length;
}

HelperStream::Next HelperStream::next(HelperMessage* message, std::string* error) {
  const std::size_t available = buffer_.size() - start_;
  if (available < 4) {
    // NeedMore leaves start_ where it is, so the same frame is tried again after the next
    // append().
    return Next::NeedMore;
  }
  const std::uint32_t length =
      frameLength(reinterpret_cast<const unsigned char*>(buffer_.data() + start_));
  // Tested before waiting for the body, so an absurd length never makes the buffer grow. start_
  // does not move, so later calls fail in the same way.
  if (length > kMaxHelperFrame) {
    *error = "the helper sent a frame of " + std::to_string(length) + " bytes";
    return Next::Broken;
  }
  if (available - 4 < length) {
    return Next::NeedMore;
  }
  std::string decodeError;
  std::optional<HelperMessage> decoded =
      decodeHelperMessage(std::string_view(buffer_).substr(start_ + 4, length), &decodeError);
  // The frame counts as read even when its content was refused. The decoded message owns its
  // strings, so the buffer may change afterwards.
  start_ += 4 + std::size_t{length};
  if (!decoded) {
    *error = "the helper broke the protocol: " + decodeError;
    return Next::Broken;
  }
  *message = std::move(*decoded);
  return Next::Message;
}

}  // namespace webproxy::pac::protocol
