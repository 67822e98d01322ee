/*
 * Answers refusals straight on a socket, closes admitted connections, and lets the HTTP library
 * read a connection whose first bytes were taken off the socket earlier. Those bytes wait in
 * _buffered, with _offset marking how far the library has got, and the socket is read only once
 * they run out. The stream itself does not close the socket; OpenConnections::close does, so that
 * the count stays right.
 */
#include "window/browser/raw_connection.hpp"

#include <algorithm>
#include <cstring>

namespace qiro::app {

namespace io = connection_io;

void send_plain_answer(socket_t sock, int status, const std::string& reason) {
  const std::string body = reason + "\n";
  // Content-Length counts the added newline: "Request Timeout" is 15 characters, so 16 is sent.
  const std::string text =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
      "nosniff\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < text.size()) {
    const auto n = io::send_some(handle_of(sock), text.data() + sent, text.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void OpenConnections::close(socket_t sock) {
  io::close(handle_of(sock));
  // Lowered after the close, so a socket still closing counts against the bound.
  --_open;
}

bool ConnectionStream::is_readable() const {
  return _offset < _buffered.size() || io::wait_readable({handle_of(_sock)}, _read_ms)[0];
}

bool ConnectionStream::is_writable() const {
  return io::wait_writable(handle_of(_sock), _write_ms);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  // Buffered bytes go out without a wait, as the peer may have nothing more to send. With 10 left
  // and a size of 4, three calls return 4, 4 and 2.
  if (_offset < _buffered.size()) {
    const std::size_t n = std::min(size, _buffered.size() - _offset);
    std::memcpy(ptr, _buffered.data() + _offset, n);
    _offset += n;
    if (_offset == _buffered.size()) {
      _buffered.clear();
      _offset = 0;
    }
    return static_cast<ssize_t>(n);
  }
  if (!io::wait_readable({handle_of(_sock)}, _read_ms)[0]) return -1;
  return static_cast<ssize_t>(io::receive(handle_of(_sock), ptr, size));
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  return static_cast<ssize_t>(io::send_some(handle_of(_sock), ptr, size));
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  io::address_of(handle_of(_sock), true, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  io::address_of(handle_of(_sock), false, ip, port);
}

}  // namespace qiro::app
