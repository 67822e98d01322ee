/*
 * Builds a UDP socket step by step and turns a std::system_error from a required step into an
 * empty result; the half-built socket closes itself on that path.
 */
#include "qiro/probe_socket.hpp"

#include <system_error>

#include "qiro/discovery.hpp"

namespace qiro {

std::optional<net::Socket> open_probe_socket(const std::string& interface_address) {
  try {
    net::Socket socket = net::Socket::udp();
    socket.set_broadcast(true);
    // Must precede bind, which is when the option takes effect.
    socket.set_reuse_address(true);
    socket.disable_udp_connection_reset();
    try {
      socket.set_recv_buffer_size(DISCOVERY_SOCKET_RECV_BUFFER);
    } catch (const std::system_error&) {
      // The default buffer still works for small segments.
    }
    socket.bind(interface_address, 0);
    socket.set_non_blocking(true);
    return socket;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace qiro
