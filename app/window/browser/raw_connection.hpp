// An accepted connection of the browser window's HTTP server before and while the library
// serves it: the count of those open, a short answer sent straight onto the socket, and the
// connection as the library's stream (the bytes already read first, then the socket).
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "platform/connection_io.hpp"

namespace qiro::app {

inline connection_io::Handle handle_of(socket_t sock) {
  return static_cast<connection_io::Handle>(sock);
}

// Sends a short plain-text answer that closes the connection, on one that has been sent
// nothing yet: it fits the empty send buffer, so the send does not wait.
void send_plain_answer(socket_t sock, int status, const std::string& reason);

// Connections admitted and not yet closed, in every stage of the server. Only the head
// poller admits, so its check against the bound and its count cannot race each other.
class OpenConnections {
 public:
  std::size_t count() const { return _open; }
  void admitted() { ++_open; }
  // Closes an admitted connection.
  void close(socket_t sock);

 private:
  std::atomic<std::size_t> _open{0};
};

// A connection as a stream for the library's request handling: the bytes the head poller
// read first, then the socket, each read and write within the server's time limits.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, std::string buffered, int read_ms, int write_ms)
      : _sock(sock), _buffered(std::move(buffered)), _read_ms(read_ms), _write_ms(write_ms) {}

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return _sock; }

 private:
  socket_t _sock;
  std::string _buffered;
  std::size_t _offset = 0;
  int _read_ms;
  int _write_ms;
};

}  // namespace qiro::app
