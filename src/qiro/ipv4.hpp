// IPv4 address text: the one parser that every part of the library uses for dotted-quad
// input, with the classic inet_aton rules, and its conversion to the 4 wire bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qiro/frames.hpp"

namespace qiro {

// The address in network byte order, or nothing when the text is not an address.
// Accepts 1 to 4 parts separated by '.', each decimal, octal (leading 0) or hexadecimal
// (leading 0x/0X); the last part fills all remaining bytes ("10.1" is 10.0.0.1,
// "3232235777" is 192.168.1.1). Rejects empty parts, surrounding blanks, trailing garbage
// and parts that do not fit their bytes.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);

// The 4 wire bytes of an address text. Throws InvalidValueError when it is not an address.
Bytes ipv4_to_bytes(std::string_view text);

}  // namespace qiro
