// A loopback TCP port whose connects never complete: it listens with a backlog of zero and
// one connection sits unaccepted in the queue, so the kernel drops every further handshake.
// Stands in for an address where nothing answers (a unit that was unplugged).
#pragma once

#include <string>

#include "qiro/socket.hpp"

namespace qiro::test {

class StalledListener {
 public:
  StalledListener() {
    _listener.bind("127.0.0.1", 0);
    _listener.listen(0);
    _port = _listener.local_endpoint().port;
    _queued.connect("127.0.0.1", _port, 2.0);
  }

  std::string host() const { return "127.0.0.1"; }
  int port() const { return _port; }

  // Takes the queued connection off the queue: a connect still trying then completes at its
  // next handshake attempt (about a second later).
  void release() { _accepted = _listener.accept(); }

 private:
  net::Socket _listener = net::Socket::tcp();
  net::Socket _queued = net::Socket::tcp();
  net::Socket _accepted;
  int _port = 0;
};

}  // namespace qiro::test
