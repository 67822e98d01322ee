// The process's standard streams as the headless transport uses them: raw bytes in both
// directions (no line-end translation, no end-of-file byte), read and written through small
// calls that report failures with errno.
#pragma once

#include <chrono>
#include <cstddef>

namespace qiro::app {

// Prepares the standard streams for a byte protocol: a write to a closed pipe fails instead
// of ending the process, and both streams carry raw bytes. Keeps the original standard
// output for the protocol and points standard output at standard error, so that nothing
// else written there can corrupt the message stream. Returns the protocol's output
// descriptor. Throws std::runtime_error.
int take_protocol_output();

// The descriptor the protocol's requests arrive on (standard input).
int protocol_input();

// Reads at most `size` bytes: the count, 0 at the end of the stream, or -1 with errno set.
std::ptrdiff_t read_stream(int fd, char* buffer, std::size_t size);

// Writes at most `size` bytes: the count written, or -1 with errno set.
std::ptrdiff_t write_stream(int fd, const char* data, std::size_t size);

// Waits at most `limit` until a write would not block: 1 when it would not, 0 when the time
// ran out, -1 with errno set. A Win32 pipe tells no such readiness: there the answer is
// always 1, and a write waits for the reader.
int wait_writable(int fd, std::chrono::milliseconds limit);

// The most a stream that waited writable takes in one write without blocking (PIPE_BUF).
std::size_t writable_chunk();

}  // namespace qiro::app
