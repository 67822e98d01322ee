/*
 * Does the waiting, reading, writing and closing on Winsock sockets, with WSAPoll in the place of
 * poll and no state kept between calls. Each Handle is converted back to a SOCKET on its way into
 * Winsock, and buffer sizes are cut to what its int lengths can hold. A failed transfer comes back
 * as SOCKET_ERROR, which is -1, with the cause in WSAGetLastError rather than errno.
 */
#include "connection_io.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h comes before windows.h, which would otherwise pull in the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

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

bool address_of(Handle handle, bool peer, std::string& ip, int& port) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  auto* any = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? ::getpeername(sock(handle), any, &length)
            : ::getsockname(sock(handle), any, &length)) != 0) {
    return false;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (storage.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  } else {
    // Neither IPv4 nor IPv6: ip and port are left untouched.
    return false;
  }
  ip = text;
  return true;
}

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
