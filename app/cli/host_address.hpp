// HostAddress: a unit's management address as the command line takes it, "IP" or "IP:PORT",
// with the IPv4 address written as a dotted quad (names are not looked up).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qiro::cli {

struct HostAddress {
  std::string ip;
  std::uint16_t port;

  // "192.168.1.20" or, off the default port, "192.168.1.20:16601".
  std::string text() const;
  bool operator==(const HostAddress&) const = default;
};

// Reads "IP" (the default management port) or "IP:PORT" (1-65535). Throws
// std::invalid_argument with a one-line message naming the text and what is wrong.
HostAddress parse_host_address(std::string_view text);

}  // namespace qiro::cli
