// The operating system's socket calls as qiro/socket.cpp uses them: the system headers of
// this platform and the few primitives each platform/socket-<platform>.cpp defines. Only the
// socket files include it.
#pragma once

#ifdef _WIN32
#include "qiro/platform/winsock.hpp"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstdint>
#include <string>

#include "qiro/socket.hpp"

namespace qiro::net::os {

#ifdef _WIN32
using RawSocket = SOCKET;
using AddressLength = int;
#else
using RawSocket = int;
using AddressLength = socklen_t;
#endif

inline RawSocket raw(Socket::NativeHandle h) {
  return static_cast<RawSocket>(h);
}

// ---- shared, in qiro/socket.cpp ------------------------------------------------------
// A dotted IPv4 address (empty: any) and port; an address that is not one is
// std::errc::invalid_argument for the call `what`.
sockaddr_in make_address(const std::string& ip, std::uint16_t port, const char* what);
Endpoint endpoint_of(const sockaddr_in& addr);
// A wait in seconds as the milliseconds poll takes (less than 0: no limit, -1).
int poll_millis(double seconds);

// ---- each platform's own, in platform/socket-<platform>.cpp ----------------------------

// The error of the last failed call on this thread (errno, WSAGetLastError()).
int last_error();
// The code a connect attempt reports when its time limit passed.
extern const int CONNECT_TIMED_OUT;
// Throws the failure `err` of the call `what` as a std::system_error.
[[noreturn]] void throw_error(const char* what, int err);
[[noreturn]] inline void throw_last_error(const char* what) {
  throw_error(what, last_error());
}
// Throws the failure `code` of getaddrinfo (in the resolver's own terms where it has them).
[[noreturn]] void throw_resolver_error(int code);

// Sets a socket time limit option (SO_SNDTIMEO, SO_RCVTIMEO) in the platform's own form;
// 0 or less means no limit.
void set_time_option(Socket::NativeHandle h, int name, double seconds, const char* what);

// One connect attempt to `addr` in non-blocking mode, bounded by `deadline` when `limited`,
// with the socket's blocking mode kept. Returns 0 or the failure (CONNECT_TIMED_OUT when the
// limit passed).
int connect_one(Socket::NativeHandle h, const sockaddr_in& addr, bool limited,
                std::chrono::steady_clock::time_point deadline);

}  // namespace qiro::net::os
