// IPv4 address text: the classic inet_aton forms, the strict dotted quad, and everything
// that must be refused.
#include "qiro/ipv4.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiro/exceptions.hpp"

namespace qiro {
namespace {

using Address = std::array<std::uint8_t, 4>;

TEST(ParseIpv4, AcceptsClassicForms) {
  const std::vector<std::pair<std::string, Address>> cases = {
      {"192.168.1.10", {192, 168, 1, 10}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"10.1", {10, 0, 0, 1}},            // last part fills three bytes
      {"10.1.2", {10, 1, 0, 2}},          // last part fills two bytes
      {"10.65535", {10, 0, 255, 255}},    // ... up to their full width
      {"192.168.258", {192, 168, 1, 2}},  // 258 = 0x0102 over the last two bytes
      {"3232235777", {192, 168, 1, 1}},   // one part is the whole address
      {"4294967295", {255, 255, 255, 255}},
      {"0xC0.0xa8.0X1.0x0a", {192, 168, 1, 10}},
      {"0300.0250.01.012", {192, 168, 1, 10}},  // octal
      {"0xC0A8010A", {192, 168, 1, 10}},
      {"00000000000010.0.0.1", {8, 0, 0, 1}},
      {"0x", {0, 0, 0, 0}},  // a bare hexadecimal prefix reads as 0
  };
  for (const auto& [text, want] : cases) {
    const auto got = parse_ipv4(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseIpv4, RejectsMalformedText) {
  const std::vector<std::string> cases = {
      "",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.4\n",
      "1.2.3.4x",
      "1.2.3.4.",
      "1.2.3.4.5",
      ".1.2.3",
      "1..2.3",
      "1.2.3.",
      "256.1.1.1",
      "1.2.3.256",
      "1.2.65536",
      "1.16777216",
      "4294967296",
      "99999999999999999999999",  // far above 32 bits: must not wrap to a valid value
      "08.1.1.1",                 // 8 is no octal digit
      "0x1g.1.1.1",
      "-1.2.3.4",
      "+1.2.3.4",
      "a.b.c.d",
      "not an address",
      std::string("1.2.3.4\0", 8),
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_ipv4(text).has_value()) << '"' << text << '"';
  }
}

TEST(ParseIpv4, DottedQuadTakesOnlyFourPlainDecimalParts) {
  EXPECT_EQ(parse_ipv4("192.168.1.10", Ipv4Syntax::dotted_quad), (Address{192, 168, 1, 10}));
  EXPECT_EQ(parse_ipv4("0.0.0.0", Ipv4Syntax::dotted_quad), (Address{0, 0, 0, 0}));
  EXPECT_EQ(parse_ipv4("10.0.255.0", Ipv4Syntax::dotted_quad), (Address{10, 0, 255, 0}));
  // Each of these is an address in the classic syntax, none a dotted quad.
  for (const std::string text : {"10.1", "3232235777", "010.0.0.1", "10.0.0.01", "0x0A.0.0.1",
                                 "10.0.0.0x1", "00.0.0.0", "192.168.258"}) {
    EXPECT_TRUE(parse_ipv4(text).has_value()) << text;
    EXPECT_FALSE(parse_ipv4(text, Ipv4Syntax::dotted_quad).has_value()) << text;
  }
  for (const std::string text : {"256.1.1.1", "1.2.3.4.5", "1.2.3.", ""}) {
    EXPECT_FALSE(parse_ipv4(text, Ipv4Syntax::dotted_quad).has_value()) << text;
  }
}

TEST(Ipv4ToBytes, ReturnsNetworkOrderOrThrows) {
  EXPECT_EQ(ipv4_to_bytes("192.168.1.2"), std::string("\xC0\xA8\x01\x02", 4));
  EXPECT_EQ(ipv4_to_bytes("0.0.0.0"), std::string(4, '\0'));
  EXPECT_THROW(ipv4_to_bytes("300.1.1.1"), InvalidValueError);
  EXPECT_THROW(ipv4_to_bytes(""), InvalidValueError);
}

}  // namespace
}  // namespace qiro
