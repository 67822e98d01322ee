// The UDP socket a discovery probe goes out on: one per interface address, set up for
// broadcast, bound to an ephemeral port, non-blocking. The scans and the service share it.
#pragma once

#include <optional>
#include <string>

#include "qiro/socket.hpp"

namespace qiro {

// A probe socket for one interface address; nothing when the platform refuses any step.
std::optional<net::Socket> open_probe_socket(const std::string& interface_address);

}  // namespace qiro
