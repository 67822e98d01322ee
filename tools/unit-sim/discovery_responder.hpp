// The simulated unit's discovery port: answers every search probe with announcement
// datagrams built from the unit's profile, sent back to the prober's address and port, with
// the configured discovery faults and any number of extra announced units.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>

#include "request_log.hpp"
#include "sim_options.hpp"
#include "unit_model.hpp"

namespace qiro::sim {

class DiscoveryResponder {
 public:
  DiscoveryResponder(asio::io_context& io, UnitModel& unit, const SimOptions& options,
                     RequestLog& log);

  // Binds and starts answering. config_port is the management port to announce.
  // Throws std::system_error when the address cannot be bound.
  void start(const asio::ip::udp::endpoint& endpoint, std::uint16_t config_port);
  asio::ip::udp::endpoint local_endpoint() const { return socket_.local_endpoint(); }
  void stop();

 private:
  void receive_next();
  void answer(const asio::ip::udp::endpoint& prober);
  // The unit-side address that reaches the prober: the bound address, or else the source
  // address the routing table picks for the prober.
  Bytes local_address_for(const asio::ip::udp::endpoint& prober);

  UnitModel& unit_;
  const SimOptions& options_;
  RequestLog& log_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint sender_;
  std::array<char, 2048> block_{};
  std::uint16_t config_port_ = 0;
};

}  // namespace qiro::sim
