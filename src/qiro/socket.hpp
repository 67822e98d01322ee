// A small RAII socket over IPv4 TCP and UDP, used by the management client and discovery.
// The portable logic is socket.cpp, the system calls platform/socket-<platform>.cpp; failures
// are std::system_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiro::net {

// An IPv4 address as dotted-quad text with a port (IPv6 text only from handle_address).
struct Endpoint {
  std::string ip;
  std::uint16_t port = 0;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// How a receive ended when it did not fail.
enum class RecvStatus {
  Data,         // bytes arrived
  Timeout,      // the receive time limit expired (or, non-blocking, nothing was waiting)
  EndOfStream,  // the peer closed the stream (TCP only)
};

struct RecvResult {
  RecvStatus status = RecvStatus::Timeout;
  std::string data;
};

struct Datagram {
  RecvStatus status = RecvStatus::Timeout;
  std::string data;
  Endpoint from;
};

// One IPv4 socket. Move-only; the destructor closes it.
//
// Thread use: shutdown() may run while another thread is inside recv()/send_all() on the
// same socket and wakes it; every other call, close() and destruction included, must not
// overlap with a call on another thread. Owners that need a reader to outlive a close
// share the socket (std::shared_ptr) and call shutdown(), so the descriptor is released
// only after its last user is done.
class Socket {
 public:
  // An opaque platform handle (a descriptor on POSIX, a SOCKET on Windows).
  using NativeHandle = std::intptr_t;
  static constexpr NativeHandle INVALID_HANDLE = -1;

  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  static Socket tcp();
  static Socket udp();

  bool valid() const { return handle_ != INVALID_HANDLE; }
  NativeHandle native_handle() const { return handle_; }
  // Gives up ownership of the handle (for a caller that hands it to another I/O layer).
  NativeHandle release() noexcept;

  // ---- options -------------------------------------------------------------------------
  void set_no_delay(bool on = true);
  // Time limits of every later send / receive; 0 or less means no limit.
  void set_send_timeout(double seconds);
  void set_recv_timeout(double seconds);
  void set_timeouts(double seconds) {
    set_send_timeout(seconds);
    set_recv_timeout(seconds);
  }
  void set_non_blocking(bool on = true);
  void set_broadcast(bool on = true);
  void set_reuse_address(bool on = true);
  void set_recv_buffer_size(int bytes);
  // Stops an ICMP port-unreachable from being reported as a reset on a later UDP receive.
  // Only Windows reports it that way; elsewhere this does nothing.
  void disable_udp_connection_reset();

  // ---- connections ---------------------------------------------------------------------
  // Connects within `timeout` seconds (0 or less: no limit of its own). The host is dotted
  // IPv4 text or a name resolved to IPv4; each resolved address is tried in turn. The
  // socket's blocking mode is kept. Throws std::system_error (std::errc::timed_out when
  // the limit passes, a resolver error when the name is unknown).
  void connect(const std::string& host, std::uint16_t port, double timeout = 0.0);
  // Connects a datagram socket to a dotted IPv4 address (no datagram is sent).
  void connect_datagram(const std::string& ip, std::uint16_t port);
  // Binds to a dotted IPv4 address ("0.0.0.0" or empty for any) and port (0: ephemeral).
  void bind(const std::string& ip, std::uint16_t port);
  Endpoint local_endpoint() const;
  // Listening side of TCP (servers and test stand-ins for a unit).
  void listen(int backlog = 16);
  // Accepts one connection; the peer's address goes to `peer` when given.
  Socket accept(Endpoint* peer = nullptr);

  // Sends every byte or throws (a send time limit that expires is std::errc::timed_out).
  void send_all(std::string_view data);
  // Receives up to max_bytes. Throws std::system_error for errors other than a time limit.
  RecvResult recv(std::size_t max_bytes);

  // Sends one datagram to a dotted IPv4 address; returns the bytes sent.
  std::size_t send_to(std::string_view data, const Endpoint& to);
  // Receives one datagram of at most max_bytes with its sender.
  Datagram recv_from(std::size_t max_bytes);

  // Shuts both directions down; errors (a socket that is not connected) are ignored.
  void shutdown() noexcept;
  // Closes the handle; errors are ignored. Safe on a closed socket.
  void close() noexcept;

 private:
  explicit Socket(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = INVALID_HANDLE;
};

// The address of the peer (`peer`) or of the own end of a socket handle owned elsewhere (an
// HTTP library's connection), in IPv4 or IPv6 text; nothing when the system cannot tell.
std::optional<Endpoint> handle_address(Socket::NativeHandle handle, bool peer);

// Waits until at least one of the sockets is readable or `timeout` seconds pass (0: poll
// once; less than 0: no limit). Returns the indexes of the readable sockets, in order
// (an error or hang-up counts as readable, so the next receive reports it).
// Throws std::system_error when the wait itself fails.
std::vector<std::size_t> poll_readable(const std::vector<const Socket*>& sockets, double timeout);

}  // namespace qiro::net
