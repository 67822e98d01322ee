// The portable part of the connection calls: addresses, through the library's sockets.
#include "connection_io.hpp"

#include "qiro/socket.hpp"

namespace qiro::app::connection_io {

bool address_of(Handle handle, bool peer, std::string& ip, int& port) {
  const auto address = qiro::net::handle_address(handle, peer);
  if (!address) return false;
  ip = address->ip;
  port = address->port;
  return true;
}

}  // namespace qiro::app::connection_io
