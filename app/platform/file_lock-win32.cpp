// Windows: LockFileEx over the whole lock file. Byte-range locks belong to the handle, so two
// FileLock objects of one process exclude each other as two processes do.
#include <windows.h>

#include <system_error>

#include "platform/file_lock.hpp"

namespace qiro::app::file_lock_os {
namespace {

// Goes through u8string() because string() converts to the ANSI code page, which may not hold
// every character of the path.
std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::intptr_t open_lock_file(const std::filesystem::path& lock_path) {
  // The sharing flags let other holders open the same file, so that contention shows up in
  // try_lock_file and not as a failed open.
  HANDLE file = ::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "Cannot open lock file '" + utf8(lock_path) + "'");
  }
  return reinterpret_cast<std::intptr_t>(file);
}

bool try_lock_file(std::intptr_t handle, const std::filesystem::path& lock_path) {
  // A zeroed OVERLAPPED starts the range at byte 0; the two MAXDWORD halves of the length stretch
  // it over the whole file.
  OVERLAPPED whole{};
  if (::LockFileEx(reinterpret_cast<HANDLE>(handle),
                   LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole)) {
    return true;
  }
  const DWORD error = ::GetLastError();
  // Only contention returns false, which FileLock's loop answers with another try; other errors
  // throw and end the wait.
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  throw std::system_error(static_cast<int>(error), std::system_category(),
                          "Cannot lock '" + utf8(lock_path) + "'");
}

void close_lock_file(std::intptr_t handle) {
  const auto file = reinterpret_cast<HANDLE>(handle);
  // Must name the same range that try_lock_file locked. FileLock also comes here when it never got
  // the lock; the unlock then fails and its result is ignored.
  OVERLAPPED whole{};
  ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  ::CloseHandle(file);
}

}  // namespace qiro::app::file_lock_os
