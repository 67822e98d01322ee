/*
 * Makes a pipe, closes its ends and waits for input with poll.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "unit/support/pipe.hpp"

namespace qiro::test {

PipeEnds make_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  return {fds[0], fds[1]};
}

void close_descriptor(int fd) {
  ::close(fd);
}

bool wait_readable(int read_fd, std::chrono::milliseconds limit) {
  pollfd p{read_fd, POLLIN, 0};
  int ready = 0;
  // A signal only interrupts the wait, so poll is called again; any other error ends the loop and
  // gives false.
  while ((ready = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

}  // namespace qiro::test
