// SPDX-License-Identifier: MIT
// The messages between the PAC engine library and its helper process, and their encoding.
//
// The helper talks over one stream socket (a socketpair; the helper's end is its descriptor 3).
// Every message is a frame:
//
//   frame    = length:u32 payload            ; length = number of payload bytes
//   payload  = version:u8 type:u8 fields     ; version = kVersion
//   u32, i32, u64, i64                        ; little-endian
//   string   = length:u32 bytes               ; UTF-8, not terminated
//   list     = count:u32 string*
//
// A conversation: the host starts the helper and sends Load; the helper answers Result (the
// script compiled, ran its top level and defines FindProxyForURL[Ex]) or a failed Result, after
// any number of Alert messages, all with id 0. Then the host sends an Evaluate per evaluation,
// each with an id of its own (not 0), without waiting for the answers of those before: the
// helper runs them one at a time in the order they came, and every Query, Alert and Result it
// sends while it runs one carries that one's id. The host answers each Query with a Reply of
// the same id (DNS lookups and the host's addresses stay in the host), and the helper keeps the
// Evaluate messages that come meanwhile for later. The host closes the socket or kills the
// helper to end it.
//
//   every payload after the type: id:u32, then the message's fields
//
// Once a script has run in the helper nothing it sends is trusted: the host's decoder checks
// every length against the frame and the frame against kMaxHelperFrame, and refuses a message
// that does not fit the conversation (a host's message type from the helper, anything from a
// helper between conversations); the host then kills the helper. Queries may come during a
// load too: a script's top level may call the DNS functions.
#ifndef WEBPROXY_SRC_PAC_PROTOCOL_H_
#define WEBPROXY_SRC_PAC_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace webproxy::pac::protocol {

inline constexpr std::uint8_t kVersion = 2;
// Where a frame holds its id: after the length, the version and the type.
inline constexpr std::size_t kIdOffset = 6;
// The largest frame each side accepts. The host's frames carry the script; the helper's carry an
// answer, an alert or a question, each of which it cuts to kMaxText.
inline constexpr std::size_t kMaxHostFrame = 64u << 20;
inline constexpr std::size_t kMaxScript = kMaxHostFrame - 4096;
inline constexpr std::size_t kMaxUrl = 16u << 20;  // so that an Evaluate always fits a frame
inline constexpr std::size_t kMaxText = 64u << 10;
inline constexpr std::size_t kMaxHelperFrame = kMaxText + 64;
inline constexpr std::size_t kMaxListItems = 256;
// What one load or evaluation passes on in alerts; the rest is dropped with one note. The helper
// stops sending there, and the host holds the same line against a helper that does not.
inline constexpr std::size_t kMaxAlerts = 64;
inline constexpr std::size_t kMaxAlertBytes = 256u << 10;

enum class Type : std::uint8_t {
  // host -> helper
  Load = 1,
  Evaluate = 2,
  Reply = 3,
  // helper -> host
  Query = 16,
  Alert = 17,
  Result = 18,
};

// Broken-down time as the PAC date functions use it.
struct Clock {
  std::int32_t year = 1970;
  std::int32_t month = 1;  // 1..12
  std::int32_t day = 1;    // 1..31
  std::int32_t hours = 0;
  std::int32_t minutes = 0;
  std::int32_t seconds = 0;
  std::int32_t weekday = 4;  // 0 = Sunday
};

struct Load {
  std::uint64_t memoryLimit = 0;  // bytes the script may use beyond the helper's start
  std::string name;               // at most kMaxText bytes
  std::string script;
  std::int64_t utcMs = 0;  // the moment the script's clock shows while its top level runs
};

struct Evaluate {
  std::string url;   // already sanitised by the host
  std::string host;  // the URL's host, as the script's second argument
  std::int64_t utcMs = 0;
  Clock local;  // the host's local time at utcMs (the helper has no zone data)
  std::uint32_t id = 0;
};

// The answer to a Query: the strings asked for (addresses), possibly none.
struct Reply {
  std::vector<std::string> values;
  std::uint32_t id = 0;
};

struct Query {
  enum class Kind : std::uint8_t { Resolve = 1, MyIp = 2, MyIpEx = 3 } kind = Kind::Resolve;
  std::string name;  // Resolve: the host name; otherwise empty
  std::uint32_t id = 0;
};

struct Alert {
  std::string text;
  std::uint32_t id = 0;
};

struct Result {
  enum class Code : std::uint8_t {
    Ok = 0,           // text: the answer (a load's text is empty)
    ScriptError = 1,  // text: the cause, "name:line:column: message" where known
    MemoryLimit = 2,
    BadAnswer = 3,  // text: what the script returned instead of a string
  } code = Code::Ok;
  std::string text;
  std::uint32_t id = 0;
};

using HostMessage = std::variant<Load, Evaluate, Reply>;
using HelperMessage = std::variant<Query, Alert, Result>;

// The id of any message (Load has none: 0).
std::uint32_t idOf(const HostMessage& message);
std::uint32_t idOf(const HelperMessage& message);

// A whole frame (length prefix included) holding `message`.
std::string encode(const HostMessage& message);
std::string encode(const HelperMessage& message);

// Reads one payload (the bytes after the length prefix). Returns nothing and sets *error when
// the payload is not exactly one well-formed message of the right direction and version.
std::optional<HostMessage> decodeHostMessage(std::string_view payload, std::string* error);
std::optional<HelperMessage> decodeHelperMessage(std::string_view payload, std::string* error);

// The payload length in a 4-byte prefix.
std::uint32_t frameLength(const unsigned char prefix[4]);

// Splits the byte stream from a helper into messages, however the bytes arrive.
class HelperStream {
 public:
  enum class Next { NeedMore, Message, Broken };

  void append(const char* data, std::size_t size);
  // The next whole message, if one has arrived. Broken (with *error set) on a frame longer than
  // kMaxHelperFrame or a payload decodeHelperMessage refuses; the stream is then of no further use.
  Next next(HelperMessage* message, std::string* error);
  // Whether next() has a whole frame (or one too long) to look at.
  bool complete() const;

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // where the unread bytes begin
};

}  // namespace webproxy::pac::protocol

#endif  // WEBPROXY_SRC_PAC_PROTOCOL_H_
