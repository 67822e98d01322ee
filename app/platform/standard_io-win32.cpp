// Windows: the C runtime opens the standard streams in text mode, which turns every "\n"
// written into "\r\n" and ends reading at a 0x1A byte. The protocol's streams are switched to
// binary mode, and reads and writes go straight to the streams' Win32 handles, below any C
// runtime translation.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <stdexcept>

#include "platform/standard_io.hpp"

namespace qiro::app {
namespace {

constexpr int STDIN_FD = 0;
constexpr int STDOUT_FD = 1;
constexpr int STDERR_FD = 2;

DWORD chunk_of(std::size_t size) {
  return size > static_cast<std::size_t>(INT_MAX) ? static_cast<DWORD>(INT_MAX)
                                                  : static_cast<DWORD>(size);
}

}  // namespace

int take_protocol_output() {
  std::fflush(stdout);
  const int protocol_fd = ::_dup(STDOUT_FD);
  if (protocol_fd < 0 || ::_dup2(STDERR_FD, STDOUT_FD) < 0) {
    throw std::runtime_error("Cannot set up the protocol output");
  }
  // Code that writes to the Win32 standard output handle reaches standard error as well.
  ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
  ::_setmode(protocol_fd, _O_BINARY);
  ::_setmode(STDIN_FD, _O_BINARY);
  // The duplicate is inheritable; programs the app starts must not keep the client's pipe.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(protocol_fd)),
                         HANDLE_FLAG_INHERIT, 0);
  return protocol_fd;
}

int protocol_input() {
  return STDIN_FD;
}

std::ptrdiff_t read_stream(int fd, char* buffer, std::size_t size) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  DWORD got = 0;
  if (!::ReadFile(handle, buffer, chunk_of(size), &got, nullptr)) {
    const DWORD error = ::GetLastError();
    // The writer closed its end of the pipe: the end of the stream.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t write_stream(int fd, const char* data, std::size_t size) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  DWORD written = 0;
  if (!::WriteFile(handle, data, chunk_of(size), &written, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_OPERATION_ABORTED) {
      errno = ECANCELED;  // broken off by BlockedWrite::cancel
    } else {
      errno = (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) ? EPIPE : EIO;
    }
    return -1;
  }
  return static_cast<std::ptrdiff_t>(written);
}

int wait_writable(int, std::chrono::milliseconds) {
  return 1;
}

std::size_t writable_chunk() {
  return 4096;
}

// A blocking WriteFile on a pipe is synchronous I/O of the thread that issued it, which
// CancelSynchronousIo breaks off (the write fails with ERROR_OPERATION_ABORTED). It needs a
// real handle on that thread: GetCurrentThread() is only a stand-in that means "the caller".
BlockedWrite::BlockedWrite() {
  HANDLE thread = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                         &thread, THREAD_TERMINATE, FALSE, 0)) {
    throw std::runtime_error("Cannot open the writing thread");
  }
  _thread = thread;
}

BlockedWrite::~BlockedWrite() {
  ::CloseHandle(static_cast<HANDLE>(_thread));
}

void BlockedWrite::cancel() const {
  // ERROR_NOT_FOUND: the thread was not writing; the caller repeats while it waits.
  ::CancelSynchronousIo(static_cast<HANDLE>(_thread));
}

}  // namespace qiro::app
