// Linux: the /proc link of the running process.
#include <system_error>

#include "platform/executable_path.hpp"

namespace qiro::app {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

}  // namespace qiro::app
