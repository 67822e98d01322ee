// The browser window's HTTP server: cpp-httplib's request handling behind a front stage that
// bounds what any client can make the server hold before a request reaches its handlers.
// Request heads are read by one poller thread, within a size, a line count and a deadline;
// only complete heads reach a worker, and requests without the page's credentials may take
// only some of the workers, so the page's own requests always find one.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "window/browser/http_server_limits.hpp"

namespace qiro::app {

class BoundedHttpServer : public httplib::Server {
 public:
  // Tells from a request's method, target and headers (its body not yet read) whether it
  // carries the page's credentials.
  using TrustCheck = std::function<bool(const httplib::Request& head)>;

  // `workers` serve requests; requests that fail `trusted` take at most `untrusted_workers`
  // of them at once (at most workers - 1, so one is always left for the page).
  BoundedHttpServer(HttpServerLimits limits, std::size_t workers, std::size_t untrusted_workers,
                    TrustCheck trusted);
  ~BoundedHttpServer() override;
  BoundedHttpServer(const BoundedHttpServer&) = delete;
  BoundedHttpServer& operator=(const BoundedHttpServer&) = delete;

  // Binds the listening socket to the address and port (0: an ephemeral one) with room for
  // a page's burst of connections; the bound port, or -1 when it cannot be bound.
  int bind_listener(const std::string& host, int port);

  struct Stages;

 private:
  // Called on the listening thread for each accepted connection: hands it to the poller.
  bool process_and_close_socket(socket_t sock) override;
  // Runs one request whose head has arrived (in `buffered`, with any bytes after it).
  void serve(socket_t sock, std::string buffered);

  std::unique_ptr<Stages> _stages;
};

}  // namespace qiro::app
