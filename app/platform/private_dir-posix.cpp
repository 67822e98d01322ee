/*
 * Creates a uniquely named temporary folder through mkdtemp, which chooses the name and creates
 * the folder in one call.
 */
#include "private_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace qiro::app {

std::filesystem::path make_private_temp_dir(const std::string& prefix) {
  const std::string pattern =
      (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp overwrites the six X's in place and needs a terminated, writable buffer; pattern stays
  // unchanged for the error message.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp creates the folder with mode 0700.
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return std::filesystem::path(name.data());
}

}  // namespace qiro::app
