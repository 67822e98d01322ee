// POSIX: the descriptors as they are, SIGPIPE ignored.
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "platform/standard_io.hpp"

namespace qiro::app {

int take_protocol_output() {
  std::signal(SIGPIPE, SIG_IGN);
  // The copy must be taken before dup2 replaces descriptor 1, or the original output would be
  // lost.
  int protocol_fd = ::dup(STDOUT_FILENO);
  if (protocol_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    throw std::runtime_error("Cannot set up the protocol output");
  }
  return protocol_fd;
}

int protocol_input() {
  return STDIN_FILENO;
}

std::ptrdiff_t read_stream(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    // EINTR means that the signal came before any byte was moved, so repeating the call loses
    // nothing.
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::ptrdiff_t write_stream(int fd, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // The count may be less than size; the caller has to send the rest.
    return n;
  }
}

int wait_writable(int fd, std::chrono::milliseconds limit) {
  // poll also answers 1 for a closed or broken stream, and the write that follows then reports the
  // error. An interrupted wait is not resumed here: it returns -1 with EINTR.
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count()));
}

std::size_t writable_chunk() {
  return PIPE_BUF;
}

BlockedWrite::BlockedWrite() = default;
BlockedWrite::~BlockedWrite() = default;

void BlockedWrite::cancel() const {}

}  // namespace qiro::app
