// The portable half of qiro/socket.hpp: options, addresses, name resolution, binding and
// connecting. The operating system's own calls (descriptors, blocking mode, the connect wait,
// sending and receiving, polling) are in platform/socket-<platform>.cpp.
#include "qiro/socket.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include "qiro/platform/socket_os.hpp"
#include "qiro/time_limit.hpp"

namespace qiro::net {
namespace {

// Winsock declares the option value as const char* and POSIX as const void*; the cast suits both.
void set_int_option(Socket::NativeHandle h, int level, int name, int value, const char* what) {
  if (::setsockopt(os::raw(h), level, name, reinterpret_cast<const char*>(&value), sizeof value) !=
      0) {
    os::throw_last_error(what);
  }
}

// The addresses to try for a host: the dotted IPv4 text itself, else every IPv4 address the
// name resolves to.
std::vector<sockaddr_in> resolve(const std::string& host, std::uint16_t port) {
  std::vector<sockaddr_in> addresses;
  sockaddr_in literal{};
  // inet_pton returns 1 only for a well-formed dotted quad, so a literal address never reaches the
  // resolver.
  if (::inet_pton(AF_INET, host.c_str(), &literal.sin_addr) == 1) {
    literal.sin_family = AF_INET;
    literal.sin_port = htons(port);
    addresses.push_back(literal);
    return addresses;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    os::throw_resolver_error(rc);
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    sockaddr_in addr{};
    // Copied out by value, because the list is freed before the addresses are used.
    std::memcpy(&addr, a->ai_addr, sizeof addr);
    // getaddrinfo was given no service name, so its entries carry no port.
    addr.sin_port = htons(port);
    addresses.push_back(addr);
  }
  ::freeaddrinfo(found);
  // An empty result must not reach connect: its loop would not run, err would stay 0 and the call
  // would look like a success.
  if (addresses.empty()) os::throw_resolver_error(EAI_NONAME);
  return addresses;
}

}  // namespace

namespace os {

sockaddr_in make_address(const std::string& ip, std::uint16_t port, const char* what) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (ip.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), what);
  }
  return addr;
}

Endpoint endpoint_of(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, const_cast<in_addr*>(&addr.sin_addr), text, sizeof text);
  return Endpoint{text, ntohs(addr.sin_port)};
}

int poll_millis(double seconds) {
  if (seconds < 0.0) return -1;
  // Rounded up so that a short positive wait does not become 0, which means return at once: 0.0004
  // s gives 1 ms, not 0.
  const double ms = std::ceil(seconds * 1000.0);
  // Clamped while still a double, since converting a value outside the range of int is undefined.
  return ms > static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

}  // namespace os

// On turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged.
void Socket::set_no_delay(bool on) {
  set_int_option(handle_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "setsockopt(TCP_NODELAY)");
}

// The limit applies to each send call, so a send_all that needs several may take longer in total.
void Socket::set_send_timeout(double seconds) {
  os::set_time_option(handle_, SO_SNDTIMEO, seconds, "setsockopt(SO_SNDTIMEO)");
}

void Socket::set_recv_timeout(double seconds) {
  os::set_time_option(handle_, SO_RCVTIMEO, seconds, "setsockopt(SO_RCVTIMEO)");
}

void Socket::set_broadcast(bool on) {
  set_int_option(handle_, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0, "setsockopt(SO_BROADCAST)");
}

void Socket::set_reuse_address(bool on) {
  set_int_option(handle_, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0, "setsockopt(SO_REUSEADDR)");
}

void Socket::set_recv_buffer_size(int bytes) {
  set_int_option(handle_, SOL_SOCKET, SO_RCVBUF, bytes, "setsockopt(SO_RCVBUF)");
}

void Socket::connect(const std::string& host, std::uint16_t port, double timeout) {
  const bool limited = timeout > 0.0;
  // One deadline serves all addresses together. It is fixed before resolve runs, so time spent on
  // name resolution shortens what is left for connecting, although the lookup itself is not cut
  // off by it.
  const auto deadline = std::chrono::steady_clock::now() + steady_duration(timeout);
  int err = 0;
  for (const sockaddr_in& addr : resolve(host, port)) {
    err = os::connect_one(handle_, addr, limited, deadline);
    // Success or a timeout ends the loop. Any other failure, such as a refused connection, moves
    // on to the next address, and only the last failure is reported.
    if (err == 0 || err == os::CONNECT_TIMED_OUT) break;
  }
  if (err == os::CONNECT_TIMED_OUT) {
    // Thrown as the portable errc::timed_out rather than the system's own code, so callers can
    // test for it the same way on each platform.
    throw std::system_error(std::make_error_code(std::errc::timed_out), "connect");
  }
  if (err != 0) os::throw_error("connect", err);
}

// On a datagram socket connect sends nothing: it sets the default destination and limits reception
// to datagrams from that address.
void Socket::connect_datagram(const std::string& ip, std::uint16_t port) {
  const sockaddr_in addr = os::make_address(ip, port, "connect");
  if (::connect(os::raw(handle_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    os::throw_last_error("connect");
  }
}

void Socket::bind(const std::string& ip, std::uint16_t port) {
  const sockaddr_in addr = os::make_address(ip == "0.0.0.0" ? std::string() : ip, port, "bind");
  if (::bind(os::raw(handle_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    os::throw_last_error("bind");
  }
}

// After a bind to port 0 this is how to learn which port the system chose.
Endpoint Socket::local_endpoint() const {
  sockaddr_in addr{};
  os::AddressLength len = sizeof addr;
  if (::getsockname(os::raw(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    os::throw_last_error("getsockname");
  }
  return os::endpoint_of(addr);
}

// Works on a bare handle without taking ownership; peer selects the remote end instead of the
// local one. Unlike local_endpoint it also reads IPv6 addresses, and it gives nothing instead of
// throwing when the call fails or the family is neither IPv4 nor IPv6.
std::optional<Endpoint> handle_address(Socket::NativeHandle handle, bool peer) {
  sockaddr_storage storage{};
  // Goes in as the room available and comes back as the size of the address written;
  // sockaddr_storage has room for either family.
  os::AddressLength length = sizeof storage;
  auto* any = reinterpret_cast<sockaddr*>(&storage);
  const os::RawSocket s = os::raw(handle);
  if ((peer ? ::getpeername(s, any, &length) : ::getsockname(s, any, &length)) != 0) {
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return Endpoint{text, ntohs(v4->sin_port)};
  }
  if (storage.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return Endpoint{text, ntohs(v6->sin6_port)};
  }
  return std::nullopt;
}

void Socket::listen(int backlog) {
  if (::listen(os::raw(handle_), backlog) != 0) os::throw_last_error("listen");
}

}  // namespace qiro::net
