// The simulated unit's management port: accepts TCP connections, cuts request frames out of
// each byte stream, lets the UnitModel answer them one at a time in arrival order, writes the
// replies (with the configured faults), pushes log lines, and plays the reboot: connections
// closed, the port refused for a while, then the unit back with a new boot reason.
#pragma once

#include <asio.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "request_log.hpp"
#include "sim_options.hpp"
#include "unit_model.hpp"

namespace qiro::sim {

class MgmtServer {
 public:
  MgmtServer(asio::io_context& io, UnitModel& unit, const SimOptions& options, RequestLog& log);
  ~MgmtServer();
  MgmtServer(const MgmtServer&) = delete;
  MgmtServer& operator=(const MgmtServer&) = delete;

  // Binds and starts accepting. Throws std::system_error when the address cannot be bound.
  void start(const asio::ip::tcp::endpoint& endpoint);
  asio::ip::tcp::endpoint local_endpoint() const { return endpoint_; }
  std::uint16_t port() const { return endpoint_.port(); }

  // Sends one log line to every open connection.
  void push_log(const std::string& line);

  // Closes every connection and the listening socket (the process is ending).
  void stop();

  class Session;

 private:
  friend class Session;
  void accept_next();
  void open_acceptor();
  void reboot(int boot_reason);
  void reopen_after_reboot();
  void schedule_heartbeat();
  void forget(Session* session);

  asio::io_context& io_;
  UnitModel& unit_;
  const SimOptions& options_;
  RequestLog& log_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
  asio::steady_timer reboot_timer_;
  asio::steady_timer heartbeat_timer_;
  asio::steady_timer::time_point next_heartbeat_{};  // when the next log line falls due
  std::set<std::shared_ptr<Session>> sessions_;
  bool rebooting_ = false;
  bool stopped_ = false;
};

}  // namespace qiro::sim
