// IPv4 address text: the one parser of the program for address input, in two syntaxes, and
// its conversions to the 4 wire bytes and to and from a number.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qiro/frames.hpp"

namespace qiro {

enum class Ipv4Syntax {
  // What the unit's settings accept: the classic inet_aton forms described below.
  classic,
  // Exactly four decimal parts of 0-255 without leading zeros, the form the operating system
  // reports and the only one that names an address unambiguously.
  dotted_quad,
};

// The address in network byte order, or nothing when the text is not an address.
// The classic syntax accepts 1 to 4 parts separated by '.', each decimal, octal (leading 0) or hexadecimal
// (leading 0x/0X); the last part fills all remaining bytes ("10.1" is 10.0.0.1,
// "3232235777" is 192.168.1.1). Rejects empty parts, surrounding blanks, trailing garbage
// and parts that do not fit their bytes.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text,
                                                      Ipv4Syntax syntax = Ipv4Syntax::classic);

// A dotted quad as a host-order number (the first part in the top byte), for address
// arithmetic (ranges, prefixes, broadcasts); nothing when the text is not one.
std::optional<std::uint32_t> dotted_quad_value(std::string_view text);
// The dotted quad of a host-order number.
std::string dotted_quad_text(std::uint32_t value);

// The 4 wire bytes of an address text. Throws InvalidValueError when it is not an address.
Bytes ipv4_to_bytes(std::string_view text);

}  // namespace qiro
