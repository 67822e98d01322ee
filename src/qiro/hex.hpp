// Bytes as text of hex digit pairs: MAC and EUI-64 addresses ("00:1A:2B:3C:4D:5E"), random
// secrets in addresses, wire bytes in tests and messages.
#pragma once

#include <string>
#include <string_view>

namespace qiro {

enum class HexCase { upper, lower };

// Two digits per byte, `separator` between pairs (nothing when it is empty).
std::string to_hex(std::string_view bytes, std::string_view separator = {},
                   HexCase letters = HexCase::upper);

}  // namespace qiro
