// Windows: LockFileEx over the whole lock file. Byte-range locks belong to the handle, so two
// FileLock objects of one process exclude each other as two processes do.
#include <windows.h>

#include <system_error>

#include "platform/file_lock.hpp"

namespace qiro::app {
namespace {

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& lock_path) {
  HANDLE file = ::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "Cannot open lock file '" + utf8(lock_path) + "'");
  }
  OVERLAPPED whole{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "Cannot lock '" + utf8(lock_path) + "'");
  }
  _handle = reinterpret_cast<std::intptr_t>(file);
}

FileLock::~FileLock() {
  const auto file = reinterpret_cast<HANDLE>(_handle);
  OVERLAPPED whole{};
  ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  ::CloseHandle(file);
}

}  // namespace qiro::app
