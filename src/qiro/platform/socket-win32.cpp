// Winsock sockets behind qiro/socket.hpp: the system calls; the portable rest is
// qiro/socket.cpp.
// The Winsock headers (through socket_os.hpp) come before windows.h.
#include "qiro/platform/socket_os.hpp"

#include <mswsock.h>
#include <windows.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <system_error>
#include <utility>

#include "qiro/socket.hpp"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace qiro::net {
namespace {

// Winsock must be started once per process before the first socket; it stays up until exit.
void ensure_winsock() {
  static std::once_flag once;
  // The result is kept so that each later call throws the same error. The lambda itself does not
  // throw, so call_once counts a failed start as done and does not try again.
  static int startup_error = 0;
  std::call_once(once, [] {
    WSADATA data;
    // WSAStartup returns its error directly; WSAGetLastError cannot be relied on until startup has
    // succeeded.
    startup_error = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (startup_error != 0)
    throw std::system_error(startup_error, std::system_category(), "WSAStartup");
}

// The default argument reads the last error at the call, before building the exception can disturb
// it. Winsock codes are Windows system errors, so system_category can describe them.
[[noreturn]] void throw_wsa(const char* what, int err = ::WSAGetLastError()) {
  throw std::system_error(err, std::system_category(), what);
}

// SOCKET is unsigned, so INVALID_HANDLE, which is -1, converts to INVALID_SOCKET.
SOCKET sock_of(Socket::NativeHandle h) {
  return static_cast<SOCKET>(h);
}

// A blocking socket whose time limit expires gives WSAETIMEDOUT, and a non-blocking one with
// nothing ready gives WSAEWOULDBLOCK. Receives report both as Timeout.
bool is_timeout_error(int err) {
  return err == WSAETIMEDOUT || err == WSAEWOULDBLOCK;
}

void set_blocking_mode(SOCKET s, bool non_blocking) {
  u_long mode = non_blocking ? 1 : 0;
  if (::ioctlsocket(s, FIONBIO, &mode) == SOCKET_ERROR) throw_wsa("ioctlsocket(FIONBIO)");
}

// Overlapped sockets: without the flag Winsock ignores SO_RCVTIMEO/SO_SNDTIMEO (a receive
// with a time limit blocks for ever) and asio, which takes the handle over for the discovery
// service, never gets completions for it from its I/O completion port.
Socket::NativeHandle open_socket(int type, int protocol) {
  // tcp() and udp() both create their sockets here, so Winsock is up before either one makes its
  // first.
  ensure_winsock();
  SOCKET s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw_wsa("socket");
  return static_cast<Socket::NativeHandle>(s);
}

// Blocking mode per handle cannot be queried on Winsock; remember what set_non_blocking set.
std::mutex non_blocking_mutex;  // guards non_blocking_handles
// Shared by the sockets of the whole process, hence the lock. A handle appears at most once,
// because mark_non_blocking searches before it adds.
std::vector<Socket::NativeHandle> non_blocking_handles;

bool is_non_blocking(Socket::NativeHandle h) {
  std::lock_guard lock(non_blocking_mutex);
  for (auto v : non_blocking_handles) {
    if (v == h) return true;
  }
  return false;
}

// Repeating a call changes nothing: marking twice adds no second entry, and clearing an unknown
// handle, INVALID_HANDLE included, finds nothing to remove.
void mark_non_blocking(Socket::NativeHandle h, bool on) {
  std::lock_guard lock(non_blocking_mutex);
  for (auto it = non_blocking_handles.begin(); it != non_blocking_handles.end(); ++it) {
    if (*it == h) {
      // erase invalidates the iterator, so the function must return without stepping the loop
      // again. One removal is enough, as there are no duplicates.
      if (!on) non_blocking_handles.erase(it);
      return;
    }
  }
  if (on) non_blocking_handles.push_back(h);
}

}  // namespace

namespace os {

int last_error() {
  return ::WSAGetLastError();
}

const int CONNECT_TIMED_OUT = WSAETIMEDOUT;

void throw_error(const char* what, int err) {
  throw_wsa(what, err);
}

void throw_resolver_error(int code) {
  throw_wsa("getaddrinfo", code);
}

// Winsock takes socket time limits as a DWORD of milliseconds; 0 means no limit.
void set_time_option(Socket::NativeHandle h, int name, double seconds, const char* what) {
  DWORD ms = 0;
  if (seconds > 0.0) {
    double v = std::ceil(seconds * 1000.0);
    // Rounding up turns 0.0004 s into 1 ms, not 0, which would lift the limit. The cap is one
    // below the largest DWORD, the value Windows uses for INFINITE, and it is applied before the
    // cast so that the value fits.
    ms = v > 4294967294.0 ? 4294967294u : static_cast<DWORD>(v);
    if (ms == 0) ms = 1;
  }
  if (::setsockopt(sock_of(h), SOL_SOCKET, name, reinterpret_cast<const char*>(&ms), sizeof ms) ==
      SOCKET_ERROR) {
    throw_wsa(what);
  }
}

// Winsock cannot read a socket's blocking mode back; sockets here are blocking unless the
// owner switched them, which the registry above remembers.
int connect_one(Socket::NativeHandle h, const sockaddr_in& addr, bool limited,
                std::chrono::steady_clock::time_point deadline) {
  const SOCKET s = sock_of(h);
  const bool was_non_blocking = is_non_blocking(h);
  set_blocking_mode(s, true);
  int err = 0;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      double left = -1.0;
      if (limited) {
        left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left < 0.0) left = 0.0;
      }
      // select, not WSAPoll: on some Windows versions WSAPoll never reports a refused
      // connect, so the wait would last its whole limit; select reports it in the set of
      // failed sockets.
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      const int millis = poll_millis(left);
      timeval limit{millis / 1000, (millis % 1000) * 1000};
      int n = ::select(0, nullptr, &writable, &failed, millis < 0 ? nullptr : &limit);
      if (n == SOCKET_ERROR) {
        err = ::WSAGetLastError();
      } else if (n == 0) {
        err = WSAETIMEDOUT;
      } else {
        int so_error = 0;
        int len = sizeof so_error;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) ==
            SOCKET_ERROR) {
          err = ::WSAGetLastError();
        } else {
          err = so_error;
        }
      }
    }
  }
  if (!was_non_blocking) set_blocking_mode(s, false);
  return err;
}

}  // namespace os

Socket::~Socket() {
  close();
}

// A move keeps the handle, and with it its non-blocking mark.
Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE)) {}

// close() goes through release(), which drops the old handle's mark. The incoming handle is taken
// with std::exchange instead, because release() would also erase the mark that has to travel with
// it.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, INVALID_HANDLE);
  }
  return *this;
}

Socket Socket::tcp() {
  return Socket(open_socket(SOCK_STREAM, IPPROTO_TCP));
}

Socket Socket::udp() {
  return Socket(open_socket(SOCK_DGRAM, IPPROTO_UDP));
}

// The new owner closes the handle outside this layer: its mark must go now, or a socket
// opened later under the same handle value would count as non-blocking.
Socket::NativeHandle Socket::release() noexcept {
  const NativeHandle h = std::exchange(handle_, INVALID_HANDLE);
  // This changes only the record kept here; the handle itself stays in the mode it was in. On an
  // empty socket it has no effect.
  mark_non_blocking(h, false);
  return h;
}

void Socket::set_non_blocking(bool on) {
  // This comes first because it can throw. The record then changes only once Winsock has accepted
  // the new mode.
  set_blocking_mode(sock_of(handle_), on);
  mark_non_blocking(handle_, on);
}

void Socket::disable_udp_connection_reset() {
  // FALSE turns the reports off. With them on, a datagram sent to a closed port can make a later
  // recvfrom fail with WSAECONNRESET, although the socket can still be used.
  BOOL report = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(sock_of(handle_), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
                 nullptr, nullptr) == SOCKET_ERROR) {
    throw_wsa("WSAIoctl(SIO_UDP_CONNRESET)");
  }
}

Socket Socket::accept(Endpoint* peer) {
  sockaddr_in addr{};
  int len = sizeof addr;
  SOCKET s = ::accept(sock_of(handle_), reinterpret_cast<sockaddr*>(&addr), &len);
  if (s == INVALID_SOCKET) throw_wsa("accept");
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (peer != nullptr) *peer = os::endpoint_of(addr);
  return Socket(static_cast<NativeHandle>(s));
}

void Socket::send_all(std::string_view data) {
  while (!data.empty()) {
    // Winsock takes lengths as int, so larger data goes out in pieces. Of 3000000000 bytes, the
    // first call offers 2147483647; if all are taken, 852516353 remain for the next pass.
    const int piece =
        data.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(data.size());
    int n = ::send(sock_of(handle_), data.data(), piece, 0);
    if (n == SOCKET_ERROR) {
      int err = ::WSAGetLastError();
      if (is_timeout_error(err)) {
        // Matches what POSIX callers see when a send limit expires. Part of the data may have been
        // sent by then, and the exception does not say how much.
        throw std::system_error(std::make_error_code(std::errc::timed_out), "send");
      }
      throw_wsa("send", err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

RecvResult Socket::recv(std::size_t max_bytes) {
  RecvResult result;
  // The capped size is used for the buffer as well, so no more is allocated than one call can
  // fill.
  const int want =
      max_bytes > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(max_bytes);
  result.data.resize(static_cast<std::size_t>(want));
  int n = ::recv(sock_of(handle_), result.data.data(), want, 0);
  if (n == SOCKET_ERROR) {
    int err = ::WSAGetLastError();
    if (is_timeout_error(err)) {
      result.data.clear();
      result.status = RecvStatus::Timeout;
      return result;
    }
    throw_wsa("recv", err);
  }
  result.data.resize(static_cast<std::size_t>(n));
  // A result of 0 marks the end of the stream only if at least one byte was asked for.
  result.status = (n == 0 && want > 0) ? RecvStatus::EndOfStream : RecvStatus::Data;
  return result;
}

std::size_t Socket::send_to(std::string_view data, const Endpoint& to) {
  sockaddr_in addr = os::make_address(to.ip, to.port, "sendto");
  if (data.size() > static_cast<std::size_t>(INT_MAX)) {
    throw std::system_error(std::make_error_code(std::errc::message_size), "sendto");
  }
  int n = ::sendto(sock_of(handle_), data.data(), static_cast<int>(data.size()), 0,
                   reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (n == SOCKET_ERROR) throw_wsa("sendto");
  return static_cast<std::size_t>(n);
}

Datagram Socket::recv_from(std::size_t max_bytes) {
  Datagram result;
  const int want =
      max_bytes > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(max_bytes);
  result.data.resize(static_cast<std::size_t>(want));
  sockaddr_in addr{};
  int len = sizeof addr;
  int n = ::recvfrom(sock_of(handle_), result.data.data(), want, 0,
                     reinterpret_cast<sockaddr*>(&addr), &len);
  if (n == SOCKET_ERROR) {
    int err = ::WSAGetLastError();
    if (is_timeout_error(err)) {
      result.data.clear();
      result.status = RecvStatus::Timeout;
      return result;
    }
    // A datagram larger than the buffer arrives cut short, as on POSIX.
    if (err != WSAEMSGSIZE) throw_wsa("recvfrom", err);
    n = want;
  }
  result.data.resize(static_cast<std::size_t>(n));
  result.status = RecvStatus::Data;
  result.from = os::endpoint_of(addr);
  return result;
}

// The handle and its mark stay in place, so a thread woken from recv() still holds a valid handle;
// close() gives it up later.
void Socket::shutdown() noexcept {
  if (valid()) ::shutdown(sock_of(handle_), SD_BOTH);
}

void Socket::close() noexcept {
  // Past this test, release() clears the mark before closesocket runs. In the opposite order,
  // another thread could be given the same handle value and have its new mark erased.
  if (!valid()) return;
  ::closesocket(sock_of(release()));
}

std::vector<std::size_t> poll_readable(const std::vector<const Socket*>& sockets, double timeout) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(sockets.size());
  for (const Socket* s : sockets) {
    WSAPOLLFD p{};
    // WSAPoll ignores entries whose fd is INVALID_SOCKET.
    p.fd = s != nullptr ? sock_of(s->native_handle()) : INVALID_SOCKET;
    p.events = POLLRDNORM;
    fds.push_back(p);
  }
  int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), os::poll_millis(timeout));
  if (n == SOCKET_ERROR) throw_wsa("WSAPoll");
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP)) ready.push_back(i);
  }
  return ready;
}

}  // namespace qiro::net
