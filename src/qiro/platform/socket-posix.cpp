// POSIX sockets behind qiro/socket.hpp: the system calls; the portable rest is qiro/socket.cpp.
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "qiro/platform/socket_os.hpp"
#include "qiro/socket.hpp"
#include "qiro/time_limit.hpp"

namespace qiro::net {
namespace {

#ifdef MSG_NOSIGNAL
// A send on a connection the peer has closed then fails with EPIPE. Otherwise it raises SIGPIPE,
// whose default action ends the process.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

// Descriptors are not inherited by programs the process starts.
int open_socket(int type, int protocol) {
#ifdef SOCK_CLOEXEC
  // Setting the flag inside the socket call leaves no gap in which another thread could start a
  // program that inherits the descriptor.
  return ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
#else
  int fd = ::socket(AF_INET, type, protocol);
  // A failed socket() skips fcntl, so its errno is still intact when the caller throws.
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// The default argument is evaluated at each call, so errno is read before the exception is built.
// Callers pass a code when errno does not hold the right one, such as ETIMEDOUT for an expired
// send limit.
[[noreturn]] void throw_errno(const char* what, int err = errno) {
  throw std::system_error(err, std::system_category(), what);
}

// getaddrinfo returns EAI_ codes, which are not errno values. Their own category keeps them from
// being matched or printed as system errors.
class ResolverCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "resolver"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

// Categories are compared by address and error codes keep a pointer to theirs, so there must be
// one object that lasts until exit.
const std::error_category& resolver_category() {
  static const ResolverCategory category;
  return category;
}

int fd_of(Socket::NativeHandle h) {
  return static_cast<int>(h);
}

// An expired SO_RCVTIMEO or SO_SNDTIMEO and a non-blocking call that would have to wait give the
// same errno. POSIX lets the two names have different values, so both are tested.
bool is_timeout_errno(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

namespace os {

int last_error() {
  return errno;
}

const int CONNECT_TIMED_OUT = ETIMEDOUT;

void throw_error(const char* what, int err) {
  throw_errno(what, err);
}

void throw_resolver_error(int code) {
  if (code == EAI_SYSTEM) throw_errno("getaddrinfo");
  throw std::system_error(code, resolver_category(), "getaddrinfo");
}

// Splits seconds into the two timeval fields: 2.5 becomes 2 s and 500000 us. Zero or a negative
// value leaves tv all zero, which the kernel reads as no limit.
void set_time_option(Socket::NativeHandle h, int name, double seconds, const char* what) {
  timeval tv{};
  if (seconds > 0.0) {
    double whole = std::floor(seconds);
    tv.tv_sec = static_cast<time_t>(whole);
    // The fraction is below 1, so the result stays under 1000000 as setsockopt requires. It is
    // cut, not rounded: 0.0000004 s gives 0 here and is raised to 1 us below.
    tv.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // 0 would mean "no limit"
  }
  if (::setsockopt(fd_of(h), SOL_SOCKET, name, &tv, sizeof tv) != 0) throw_errno(what);
}

int connect_one(Socket::NativeHandle h, const sockaddr_in& addr, bool limited,
                std::chrono::steady_clock::time_point deadline) {
  const int fd = fd_of(h);
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return errno;
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    while (err == EINPROGRESS || err == EINTR) {
      double left = -1.0;
      if (limited) {
        left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0.0) {
          err = ETIMEDOUT;
          break;
        }
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, poll_millis(left));
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) {
        err = ETIMEDOUT;
        break;
      }
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      break;
    }
  }
  if (::fcntl(fd, F_SETFL, flags) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace os

Socket::~Socket() {
  close();
}

// release() empties the source, so its destructor does not close the handle that now belongs here.
Socket::Socket(Socket&& other) noexcept : handle_(other.release()) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the handle and leave the socket empty.
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

Socket Socket::tcp() {
  int fd = open_socket(SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) throw_errno("socket");
  return Socket(fd);
}

Socket Socket::udp() {
  int fd = open_socket(SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) throw_errno("socket");
  return Socket(fd);
}

Socket::NativeHandle Socket::release() noexcept {
  NativeHandle h = handle_;
  handle_ = INVALID_HANDLE;
  return h;
}

void Socket::set_non_blocking(bool on) {
  int flags = ::fcntl(fd_of(handle_), F_GETFL, 0);
  if (flags < 0) throw_errno("fcntl(F_GETFL)");
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd_of(handle_), F_SETFL, flags) != 0) throw_errno("fcntl(F_SETFL)");
}

void Socket::disable_udp_connection_reset() {}

Socket Socket::accept(Endpoint* peer) {
  for (;;) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept(fd_of(handle_), reinterpret_cast<sockaddr*>(&addr), &len);
    if (fd < 0) {
      if (errno == EINTR) continue;
      throw_errno("accept");
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (peer != nullptr) *peer = os::endpoint_of(addr);
    return Socket(fd);
  }
}

// The kernel may take only part of the data: if it accepts 4 of 10 bytes, the next pass sends the
// other 6. When this throws, some bytes may already have gone out.
void Socket::send_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_of(handle_), data.data(), data.size(), SEND_FLAGS);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (is_timeout_errno(errno)) throw_errno("send", ETIMEDOUT);
      throw_errno("send");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

RecvResult Socket::recv(std::size_t max_bytes) {
  RecvResult result;
  result.data.resize(max_bytes);
  for (;;) {
    ssize_t n = ::recv(fd_of(handle_), result.data.data(), max_bytes, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (is_timeout_errno(errno)) {
        result.data.clear();
        result.status = RecvStatus::Timeout;
        return result;
      }
      throw_errno("recv");
    }
    result.data.resize(static_cast<std::size_t>(n));
    // A read of 0 bytes means the peer closed the stream, unless 0 bytes were asked for, which
    // also returns 0.
    result.status = (n == 0 && max_bytes > 0) ? RecvStatus::EndOfStream : RecvStatus::Data;
    return result;
  }
}

std::size_t Socket::send_to(std::string_view data, const Endpoint& to) {
  sockaddr_in addr = os::make_address(to.ip, to.port, "sendto");
  for (;;) {
    ssize_t n = ::sendto(fd_of(handle_), data.data(), data.size(), SEND_FLAGS,
                         reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("sendto");
    }
    return static_cast<std::size_t>(n);
  }
}

Datagram Socket::recv_from(std::size_t max_bytes) {
  Datagram result;
  result.data.resize(max_bytes);
  for (;;) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ssize_t n = ::recvfrom(fd_of(handle_), result.data.data(), max_bytes, 0,
                           reinterpret_cast<sockaddr*>(&addr), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (is_timeout_errno(errno)) {
        result.data.clear();
        result.status = RecvStatus::Timeout;
        return result;
      }
      throw_errno("recvfrom");
    }
    result.data.resize(static_cast<std::size_t>(n));
    result.status = RecvStatus::Data;
    result.from = os::endpoint_of(addr);
    return result;
  }
}

// The handle is kept, unlike in close(), so its number cannot be reused while another thread is
// still leaving a call on it.
void Socket::shutdown() noexcept {
  if (valid()) ::shutdown(fd_of(handle_), SHUT_RDWR);
}

void Socket::close() noexcept {
  // release() empties the handle first, so a second close() does nothing instead of closing a
  // descriptor that has since been reused.
  if (valid()) ::close(fd_of(release()));
}

std::vector<std::size_t> poll_readable(const std::vector<const Socket*>& sockets, double timeout) {
  std::vector<pollfd> fds;
  fds.reserve(sockets.size());
  for (const Socket* s : sockets) {
    fds.push_back(pollfd{s != nullptr ? fd_of(s->native_handle()) : -1, POLLIN, 0});
  }
  const bool limited = timeout >= 0.0;
  const auto deadline = std::chrono::steady_clock::now() + steady_duration(timeout);
  for (;;) {
    double left = -1.0;
    if (limited) {
      left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      if (left < 0.0) left = 0.0;
    }
    int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), os::poll_millis(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll");
    }
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ready.push_back(i);
    }
    return ready;
  }
}

}  // namespace qiro::net
