// The few socket calls the browser window's HTTP server makes on the connections it accepts:
// waiting for input or room to write, reading, writing, addresses and closing, on a raw handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qiro::app::connection_io {

// A socket handle as the HTTP library gives it (a descriptor on POSIX, a SOCKET on Windows).
using Handle = std::intptr_t;

// Waits at most `timeout_ms` (0: look once) until some of the handles are readable; an error
// or hang-up counts as readable, so that the next read reports it. One flag per handle; all
// false when the time ran out or the wait failed.
std::vector<bool> wait_readable(const std::vector<Handle>& handles, int timeout_ms);
// Waits at most `timeout_ms` until the handle can take more bytes.
bool wait_writable(Handle handle, int timeout_ms);

// At most `size` bytes: the count, 0 at the end of the stream, less than 0 on an error.
std::ptrdiff_t receive(Handle handle, char* data, std::size_t size);
// Some of the bytes (never a signal for a closed peer): the count, less than 0 on an error.
std::ptrdiff_t send_some(Handle handle, const char* data, std::size_t size);

// The address and port of the peer (`peer`) or of this end; false when unknown.
bool address_of(Handle handle, bool peer, std::string& ip, int& port);

// Lets a listening socket keep up to `backlog` connections waiting to be accepted (where the
// system allows a listening socket's backlog to change).
void set_backlog(Handle listening, int backlog);

// Ends the sending direction, so the peer reads the end of the answer.
void shutdown_send(Handle handle);
// Ends both directions and releases the handle.
void close(Handle handle);

}  // namespace qiro::app::connection_io
