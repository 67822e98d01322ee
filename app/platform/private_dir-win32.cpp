#include "private_dir.hpp"

#include <system_error>

#include "secure_random.hpp"

namespace qiro::app {

std::filesystem::path make_private_temp_dir(const std::string& prefix) {
  // The per-user temporary folder is private to the user; a random name keeps runs apart.
  static const char HEX[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char bytes[8];
    fill_secure_random(bytes, sizeof bytes);
    std::string name = prefix;
    for (unsigned char b : bytes) {
      name += HEX[b >> 4];
      name += HEX[b & 15];
    }
    const auto dir = std::filesystem::temp_directory_path() / name;
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir;
    if (ec) throw std::system_error(ec, "create_directory " + dir.string());
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "make_private_temp_dir");
}

}  // namespace qiro::app
