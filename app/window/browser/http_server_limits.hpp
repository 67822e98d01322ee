// The bounds of the browser window's HTTP server on what a client can make it hold before its
// request has been checked: head size, lines and deadline, connections in all and per client.
#pragma once

#include <chrono>
#include <cstddef>

namespace qiro::app {

// Bounds on what a client may hold before its request has been checked. Each lies far beyond
// what the page needs: it opens a few connections (its event stream, its calls, an upload),
// each with a head of well under 8 KiB sent at once.
struct HttpServerLimits {
  // The request line and the headers together, in bytes and in header lines.
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_header_lines = 100;
  // From the connection's acceptance to the end of its head.
  std::chrono::milliseconds head_deadline{10000};
  // Open connections in all: waiting for their head, waiting for a worker or being served.
  std::size_t max_connections = 256;
  // Connections whose head has not yet arrived, in all and per client address; a new one
  // beyond either bound closes the oldest (a page's head arrives at once, so the oldest is
  // the slowest).
  std::size_t max_pending_heads = 64;
  std::size_t max_pending_heads_per_client = 32;
  // Requests without the page's credentials that may wait for a worker; more are answered
  // 503 at once.
  std::size_t max_waiting_untrusted = 64;
};

}  // namespace qiro::app
