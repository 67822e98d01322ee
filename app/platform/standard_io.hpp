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
// always 1, and a write waits for the reader (see BlockedWrite).
int wait_writable(int fd, std::chrono::milliseconds limit);

// The thread that made it, as seen by another thread that must break off a write_stream the
// first one is blocked in: where a stream tells no write readiness (a Win32 pipe), a writer
// whose reader stopped reading waits in the write itself. cancel() makes such a write fail
// with ECANCELED; it does nothing to a thread that is not writing at that moment, so a caller
// that has told the writer to stop repeats it until the writer has ended. Where the writer
// only ever writes what the stream takes at once (POSIX), there is nothing to break off.
class BlockedWrite {
 public:
  // For the calling thread. Throws std::runtime_error.
  BlockedWrite();
  ~BlockedWrite();
  BlockedWrite(const BlockedWrite&) = delete;
  BlockedWrite& operator=(const BlockedWrite&) = delete;

  // From any thread.
  void cancel() const;

 private:
  [[maybe_unused]] void* _thread = nullptr;  // the Win32 thread handle (unused on POSIX)
};

// The most a stream that waited writable takes in one write without blocking (PIPE_BUF).
std::size_t writable_chunk();

}  // namespace qiro::app
