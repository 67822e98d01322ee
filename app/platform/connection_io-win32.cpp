#include "connection_io.hpp"

// The Winsock headers come before windows.h.
#include "qiro/platform/winsock.hpp"

#include <windows.h>

#include <algorithm>
#include <climits>

namespace qiro::app::connection_io {
namespace {

// SOCKET is unsigned and pointer-sized, so a Handle holds its full value; INVALID_SOCKET is -1 as
// a Handle and converts back unchanged.
SOCKET sock(Handle handle) {
  return static_cast<SOCKET>(handle);
}

// A plain cast could turn a large size negative. A size of 3,000,000,000 becomes 2,147,483,647,
// and the count returned by the transfer tells the caller how much is left.
int clamp(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

std::vector<bool> wait_readable(const std::vector<Handle>& handles, int timeout_ms) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(handles.size());
  for (Handle h : handles) fds.push_back({sock(h), POLLRDNORM, 0});
  std::vector<bool> ready(handles.size(), false);
  const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (n <= 0) return ready;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    ready[i] = (fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return ready;
}

bool wait_writable(Handle handle, int timeout_ms) {
  WSAPOLLFD one{sock(handle), POLLWRNORM, 0};
  // An error or hang-up also makes the count positive, so the POLLWRNORM bit decides.
  return ::WSAPoll(&one, 1, timeout_ms) > 0 && (one.revents & POLLWRNORM) != 0;
}

std::ptrdiff_t receive(Handle handle, char* data, std::size_t size) {
  return ::recv(sock(handle), data, clamp(size), 0);
}

std::ptrdiff_t send_some(Handle handle, const char* data, std::size_t size) {
  // No flag is needed here: Windows raises no SIGPIPE, and sending on a broken connection just
  // returns SOCKET_ERROR.
  return ::send(sock(handle), data, clamp(size), 0);
}

void set_backlog(Handle listening, int backlog) {
  // Winsock keeps the first backlog of a listening socket; this call changes nothing there.
  ::listen(sock(listening), backlog);
}

void shutdown_send(Handle handle) {
  ::shutdown(sock(handle), SD_SEND);
}

void close(Handle handle) {
  ::shutdown(sock(handle), SD_BOTH);
  ::closesocket(sock(handle));
}

}  // namespace qiro::app::connection_io
