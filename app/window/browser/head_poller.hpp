// The browser window's HTTP server's first stage: one thread that reads the heads of accepted
// connections within their bounds (size, lines, deadline; connections in all and per client)
// and hands each complete head on, so no client can hold a worker with a slow or endless head.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qiro/socket.hpp"
#include "window/browser/http_server_limits.hpp"
#include "window/browser/raw_connection.hpp"

namespace qiro::app {

class HeadPoller {
 public:
  // Takes a connection whose head has arrived: the bytes read (the head and any after it)
  // and where the head ends in them. The connection is the taker's to close.
  using HeadArrived =
      std::function<void(socket_t sock, std::string buffered, std::size_t head_end)>;

  HeadPoller(const HttpServerLimits& limits, OpenConnections& open, HeadArrived on_head)
      : _limits(limits), _open(open), _on_head(std::move(on_head)) {}

  // Starts the poller thread; stop() closes every connection it still holds and joins it.
  void start();
  void stop();
  // Hands an accepted connection to the poller (from the listening thread).
  void accept(socket_t sock);

 private:
  struct Pending;

  void poll();
  void wake();
  void drain_wake();
  void admit(std::vector<Pending>& pending, socket_t sock, std::uint64_t order);
  void on_readable(Pending& p);
  void finish(Pending& p);
  void evict(Pending* p);
  void refuse(Pending& p, int status, const std::string& reason);

  const HttpServerLimits _limits;
  OpenConnections& _open;
  const HeadArrived _on_head;

  // Wakes the poller: a datagram to itself.
  net::Socket _wake;
  net::Endpoint _wake_address;
  std::mutex _inbox_mutex;       // guards _inbox and _stop
  std::vector<socket_t> _inbox;  // accepted, not yet taken by the poller
  bool _stop = false;
  std::thread _thread;
};

}  // namespace qiro::app
