/*
 * Converts a host argument to an address and back: whatever parses gives a text() that parses to
 * an equal address, since a left-out port means the default one. The first colon splits the text,
 * and the IP is checked before the port.
 */
#include "cli/host_address.hpp"

#include <charconv>
#include <stdexcept>

#include "qiro/constants.hpp"
#include "qiro/ipv4.hpp"

namespace qiro::cli {

std::string HostAddress::text() const {
  if (port == qiro::DEFAULT_MGMT_PORT) return ip;
  return ip + ":" + std::to_string(port);
}

HostAddress parse_host_address(std::string_view text) {
  const std::string quoted = "'" + std::string(text) + "'";
  const auto colon = text.find(':');
  const std::string_view ip = text.substr(0, colon);
  if (!qiro::parse_ipv4(ip, qiro::Ipv4Syntax::dotted_quad)) {
    throw std::invalid_argument("invalid host " + quoted +
                                ": expected an IPv4 address such as 192.168.1.20, "
                                "optionally with :PORT");
  }
  HostAddress address{std::string(ip), qiro::DEFAULT_MGMT_PORT};
  if (colon == std::string_view::npos) return address;

  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no sign or blank and stops at the first character that is no digit, so "80x"
  // leaves end short and is refused; 70000 reads well but fails the range.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value < 1 ||
      value > 65535) {
    throw std::invalid_argument("invalid port in host " + quoted +
                                ": expected a number from 1 to 65535");
  }
  address.port = static_cast<std::uint16_t>(value);
  return address;
}

}  // namespace qiro::cli
