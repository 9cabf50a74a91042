// SPDX-License-Identifier: MIT
// Tests of the helper protocol's encoding and of the checks of its decoders.
#include "pac/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace webproxy::pac::protocol {
namespace {

// Strips the four-byte length prefix, after checking that it counts only the bytes behind it: a
// frame of 14 bytes must announce 10. The checks are EXPECT because gtest's ASSERT macros need a
// function that returns void.
std::string payloadOf(const std::string& frame) {
  EXPECT_GE(frame.size(), 4u);
  EXPECT_EQ(frameLength(reinterpret_cast<const unsigned char*>(frame.data())), frame.size() - 4);
  return frame.substr(4);
}

TEST(Protocol, HostMessagesSurviveARoundTrip) {
  // The script's length is spelled out because a NUL would end a plain literal: 8 + 1 + 15 = 24
  // bytes. The memory limit doesn't fit in 32 bits and the time is negative, so a narrowed or
  // unsigned field would show.
  Load load{123456789012ull, "proxy.pac", std::string("function\0FindProxyForURL", 24), -98765};
  std::string error;
  auto decoded = decodeHostMessage(payloadOf(encode(HostMessage{load})), &error);
  ASSERT_TRUE(decoded) << error;
  // std::get throws when the variant holds another type, so this also checks which message came
  // back.
  const auto& l = std::get<Load>(*decoded);
  EXPECT_EQ(l.memoryLimit, load.memoryLimit);
  EXPECT_EQ(l.name, load.name);
  EXPECT_EQ(l.script, load.script);
  EXPECT_EQ(l.utcMs, load.utcMs);

  // The id has its top bit set, so handling it as a signed number on the way would show.
  Evaluate evaluate{
      "https://a.example/", "a.example", -1234567, {2026, 12, 31, 23, 59, 58, 4}, 0xfedcba98u};
  decoded = decodeHostMessage(payloadOf(encode(HostMessage{evaluate})), &error);
  ASSERT_TRUE(decoded) << error;
  const auto& e = std::get<Evaluate>(*decoded);
  EXPECT_EQ(e.url, evaluate.url);
  EXPECT_EQ(e.host, evaluate.host);
  EXPECT_EQ(e.utcMs, evaluate.utcMs);
  EXPECT_EQ(e.local.year, 2026);
  EXPECT_EQ(e.local.seconds, 58);
  EXPECT_EQ(e.local.weekday, 4);
  EXPECT_EQ(e.id, 0xfedcba98u);

  // The empty string in the middle must keep its place: the lists are compared whole, so dropping
  // it would fail.
  Reply reply{{"192.0.2.1", "", "2001:db8::1"}, 7};
  decoded = decodeHostMessage(payloadOf(encode(HostMessage{reply})), &error);
  ASSERT_TRUE(decoded) << error;
  EXPECT_EQ(std::get<Reply>(*decoded).values, reply.values);
  EXPECT_EQ(std::get<Reply>(*decoded).id, 7u);
}

TEST(Protocol, HelperMessagesSurviveARoundTrip) {
  std::string error;
  for (const HelperMessage& message :
       {HelperMessage{Query{Query::Kind::Resolve, "a.example", 3}},
        HelperMessage{Query{Query::Kind::MyIpEx, ""}}, HelperMessage{Alert{"hello", 9}},
        HelperMessage{Result{Result::Code::BadAnswer, "null", 0xffffffffu}}}) {
    auto decoded = decodeHelperMessage(payloadOf(encode(message)), &error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(decoded->index(), message.index());
    EXPECT_EQ(idOf(*decoded), idOf(message));
    // Comparing the re-encoded bytes covers the texts, kinds and codes of whichever message type
    // is held, with no comparison for each type.
    EXPECT_EQ(encode(*decoded), encode(message));
  }
}

// Every way a helper's payload can be wrong is refused, with a reason.
TEST(Protocol, TheHostRefusesMalformedHelperMessages) {
  const std::string alert = payloadOf(encode(HelperMessage{Alert{"hello"}}));
  // Two header bytes, four of id and four of length make the 10 given here; the length claims far
  // more than the single "x" that follows.
  const std::string bigLength = std::string("\x02\x11\0\0\0\0\xff\xff\xff\x7f", 10) + "x";
  struct Case {
    const char* name;
    std::string payload;
    // A part of the expected error, so a payload refused for some other reason still fails its
    // case. Numbers appear in decimal: type byte 0x63 is reported as 99.
    const char* reason;
  } const kCases[] = {
      {"empty", "", "shorter than its header"},
      {"header only", std::string("\x02", 1), "shorter than its header"},
      {"other version", std::string("\x01\x11", 2) + alert.substr(2), "protocol version 1"},
      {"host's type", std::string("\x02\x01", 2) + alert.substr(2), "unexpected message type 1"},
      {"unknown type", std::string("\x02\x63\0\0\0\0", 6), "unexpected message type 99"},
      {"truncated", alert.substr(0, alert.size() - 1), "out of bounds"},
      {"trailing bytes", alert + "x", "longer than its fields"},
      {"length past the end", bigLength, "out of bounds"},
      {"text too long", payloadOf(encode(HelperMessage{Alert{std::string(kMaxText + 1, 'a')}})),
       "out of bounds"},
      {"frame too long", std::string(kMaxHelperFrame + 1, '\x01'), "bytes"},
      {"no id", std::string("\x02\x11\x01", 3), "out of bounds"},
      {"unknown query", std::string("\x02\x10\x01\0\0\0\x09\0\0\0\0", 11), "unknown query 9"},
      {"unknown result", std::string("\x02\x12\x01\0\0\0\x07\0\0\0\0", 11),
       "unknown result code 7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(decodeHelperMessage(c.payload, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(Protocol, TheHelperRefusesOversizedListsAndFields) {
  std::string error;
  Reply many;
  many.values.assign(kMaxListItems + 1, "x");
  // The encoder writes the oversized list out, so the refusal comes from the decoder. Exactly
  // kMaxListItems must still pass, which pins the limit from both sides.
  EXPECT_FALSE(decodeHostMessage(payloadOf(encode(HostMessage{many})), &error));
  many.values.resize(kMaxListItems);
  EXPECT_TRUE(decodeHostMessage(payloadOf(encode(HostMessage{many})), &error)) << error;
}

}  // namespace
}  // namespace webproxy::pac::protocol
