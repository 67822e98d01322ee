#include "connection_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qiro::app::connection_io {
namespace {

int fd(Handle handle) {
  return static_cast<int>(handle);
}

}  // namespace

std::vector<bool> wait_readable(const std::vector<Handle>& handles, int timeout_ms) {
  std::vector<pollfd> fds;
  fds.reserve(handles.size());
  for (Handle h : handles) fds.push_back({fd(h), POLLIN, 0});
  std::vector<bool> ready(handles.size(), false);
  int n;
  do {
    n = ::poll(fds.data(), fds.size(), timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return ready;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // poll reports errors and hang-ups without being asked, so POLLHUP alone sets the flag
    // although only POLLIN was requested.
    ready[i] = (fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return ready;
}

bool wait_writable(Handle handle, int timeout_ms) {
  pollfd one{fd(handle), POLLOUT, 0};
  int n;
  do {
    n = ::poll(&one, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  // A positive count is not enough: POLLERR alone also makes poll return 1, and that must not pass
  // as room to write.
  return n > 0 && (one.revents & POLLOUT) != 0;
}

std::ptrdiff_t receive(Handle handle, char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd(handle), data, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::ptrdiff_t send_some(Handle handle, const char* data, std::size_t size) {
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which ends the process
    // by default; with it, send fails with EPIPE.
    n = ::send(fd(handle), data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void set_backlog(Handle listening, int backlog) {
  ::listen(fd(listening), backlog);
}

void shutdown_send(Handle handle) {
  ::shutdown(fd(handle), SHUT_WR);
}

void close(Handle handle) {
  ::shutdown(fd(handle), SHUT_RDWR);
  ::close(fd(handle));
}

}  // namespace qiro::app::connection_io
