// SPDX-License-Identifier: MIT
// Tests of the helper protocol's encoding and of the checks of its decoders.
#include "pac/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace webproxy::pac::protocol {
namespace {

std::string payloadOf(const std::string& frame) {
  EXPECT_GE(frame.size(), 4u);
  EXPECT_EQ(frameLength(reinterpret_cast<const unsigned char*>(frame.data())), frame.size() - 4);
  return frame.substr(4);
}

TEST(Protocol, HostMessagesSurviveARoundTrip) {
  Load load{123456789012ull, "proxy.pac", std::string("function\0FindProxyForURL", 24), -98765};
  std::string error;
  auto decoded = decodeHostMessage(payloadOf(encode(HostMessage{load})), &error);
  ASSERT_TRUE(decoded) << error;
  const auto& l = std::get<Load>(*decoded);
  EXPECT_EQ(l.memoryLimit, load.memoryLimit);
  EXPECT_EQ(l.name, load.name);
  EXPECT_EQ(l.script, load.script);
  EXPECT_EQ(l.utcMs, load.utcMs);

  Evaluate evaluate{"https://a.example/", "a.example", -1234567, {2026, 12, 31, 23, 59, 58, 4}};
  decoded = decodeHostMessage(payloadOf(encode(HostMessage{evaluate})), &error);
  ASSERT_TRUE(decoded) << error;
  const auto& e = std::get<Evaluate>(*decoded);
  EXPECT_EQ(e.url, evaluate.url);
  EXPECT_EQ(e.host, evaluate.host);
  EXPECT_EQ(e.utcMs, evaluate.utcMs);
  EXPECT_EQ(e.local.year, 2026);
  EXPECT_EQ(e.local.seconds, 58);
  EXPECT_EQ(e.local.weekday, 4);

  Reply reply{{"192.0.2.1", "", "2001:db8::1"}};
  decoded = decodeHostMessage(payloadOf(encode(HostMessage{reply})), &error);
  ASSERT_TRUE(decoded) << error;
  EXPECT_EQ(std::get<Reply>(*decoded).values, reply.values);
}

TEST(Protocol, HelperMessagesSurviveARoundTrip) {
  std::string error;
  for (const HelperMessage& message :
       {HelperMessage{Query{Query::Kind::Resolve, "a.example"}},
        HelperMessage{Query{Query::Kind::MyIpEx, ""}}, HelperMessage{Alert{"hello"}},
        HelperMessage{Result{Result::Code::BadAnswer, "null"}}}) {
    auto decoded = decodeHelperMessage(payloadOf(encode(message)), &error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(decoded->index(), message.index());
    EXPECT_EQ(encode(*decoded), encode(message));
  }
}

// Every way a helper's payload can be wrong is refused, with a reason.
TEST(Protocol, TheHostRefusesMalformedHelperMessages) {
  const std::string alert = payloadOf(encode(HelperMessage{Alert{"hello"}}));
  const std::string bigLength = std::string("\x01\x11\xff\xff\xff\x7f", 6) + "x";
  struct Case {
    const char* name;
    std::string payload;
    const char* reason;
  } const kCases[] = {
      {"empty", "", "shorter than its header"},
      {"header only", std::string("\x01", 1), "shorter than its header"},
      {"other version", std::string("\x02\x11", 2) + alert.substr(2), "protocol version 2"},
      {"host's type", std::string("\x01\x01", 2) + alert.substr(2), "unexpected message type 1"},
      {"unknown type", std::string("\x01\x63", 2), "unexpected message type 99"},
      {"truncated", alert.substr(0, alert.size() - 1), "out of bounds"},
      {"trailing bytes", alert + "x", "longer than its fields"},
      {"length past the end", bigLength, "out of bounds"},
      {"text too long", payloadOf(encode(HelperMessage{Alert{std::string(kMaxText + 1, 'a')}})),
       "out of bounds"},
      {"frame too long", std::string(kMaxHelperFrame + 1, '\x01'), "bytes"},
      {"unknown query", std::string("\x01\x10\x09\0\0\0\0", 7), "unknown query 9"},
      {"unknown result", std::string("\x01\x12\x07\0\0\0\0", 7), "unknown result code 7"},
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
  EXPECT_FALSE(decodeHostMessage(payloadOf(encode(HostMessage{many})), &error));
  many.values.resize(kMaxListItems);
  EXPECT_TRUE(decodeHostMessage(payloadOf(encode(HostMessage{many})), &error)) << error;
}

}  // namespace
}  // namespace webproxy::pac::protocol
