#include "html_path.hpp"

#include <system_error>

#include "platform/executable_path.hpp"
#include "window/utf8_path.hpp"

namespace qiro::app {
namespace {

const std::filesystem::path PAGE = std::filesystem::path("web") / "index.html";

bool is_page_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::filesystem::path executable_dir() {
  if (auto exe = executable_path()) return exe->parent_path();
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

}  // namespace

std::string find_html_path(bool packaged, const std::optional<std::filesystem::path>& unpack_dir,
                           const std::filesystem::path& exe_dir,
                           const std::filesystem::path& source_dir) {
  if (packaged) {
    if (unpack_dir && is_page_file(*unpack_dir / PAGE)) return utf8_from_path(*unpack_dir / PAGE);
    auto beside = std::filesystem::absolute(exe_dir) / PAGE;
    if (is_page_file(beside)) return utf8_from_path(beside);
  }
  std::error_code ec;
  auto source = std::filesystem::weakly_canonical(source_dir, ec);
  return utf8_from_path((ec ? source_dir : source) / PAGE);
}

bool is_packaged(const std::filesystem::path& exe_dir, const std::filesystem::path& build_bin_dir) {
  std::error_code ec;
  return !std::filesystem::equivalent(exe_dir, build_bin_dir, ec);
}

std::string get_html_path() {
  // The executable in the build tree is a development run; any installed or unpacked copy
  // (cmake --install, the .deb, the Windows zip) is packaged, with its data in
  // ../share/qiro-config beside its bin folder.
  const auto exe_dir = executable_dir();
  const bool packaged = is_packaged(exe_dir, QIRO_APP_BUILD_BIN_DIR);
  return find_html_path(packaged, exe_dir.parent_path() / "share" / "qiro-config", exe_dir,
                        QIRO_APP_SOURCE_DIR);
}

}  // namespace qiro::app
