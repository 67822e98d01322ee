// Windows: the sockets among the process's handle values, and its threads in a tool-help
// snapshot (under wine, /proc would show wine's own Linux process instead).
#include "qiro/platform/winsock.hpp"

#include <windows.h>

#include <tlhelp32.h>

#include "integration/support/process_counts.hpp"

namespace qiro::test {

std::size_t open_handle_count() {
  // Handle values are multiples of 4; a socket answers SO_TYPE, any other handle refuses it.
  constexpr UINT_PTR HIGHEST_PROBED = 1 << 16;
  std::size_t count = 0;
  for (UINT_PTR value = 4; value < HIGHEST_PROBED; value += 4) {
    int type = 0;
    int length = sizeof type;
    if (::getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE,
                     reinterpret_cast<char*>(&type), &length) == 0) {
      ++count;
    }
  }
  return count;
}

std::size_t thread_count() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = ::GetCurrentProcessId();
  std::size_t n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
  }
  ::CloseHandle(snapshot);
  return n;
}

}  // namespace qiro::test
