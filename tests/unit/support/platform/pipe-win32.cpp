// Windows: _pipe in binary mode; readiness by peeking at the pipe, which fails once the
// writer is gone.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "unit/support/pipe.hpp"

namespace qiro::test {

PipeEnds make_pipe() {
  int fds[2];
  if (::_pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0) {
    throw std::runtime_error("pipe failed");
  }
  return {fds[0], fds[1]};
}

void close_descriptor(int fd) {
  ::_close(fd);
}

bool wait_readable(int read_fd, std::chrono::milliseconds limit) {
  const auto pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(read_fd));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available > 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qiro::test
