#include "html_path.hpp"

#include <system_error>

namespace qiro::app {
namespace {

const std::filesystem::path PAGE = std::filesystem::path("web") / "index.html";

bool is_page_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

}  // namespace

std::string find_html_path(bool packaged, const std::optional<std::filesystem::path>& unpack_dir,
                           const std::filesystem::path& exe_dir,
                           const std::filesystem::path& source_dir) {
  if (packaged) {
    if (unpack_dir && is_page_file(*unpack_dir / PAGE)) return (*unpack_dir / PAGE).string();
    auto beside = std::filesystem::absolute(exe_dir) / PAGE;
    if (is_page_file(beside)) return beside.string();
  }
  std::error_code ec;
  auto source = std::filesystem::weakly_canonical(source_dir, ec);
  return ((ec ? source_dir : source) / PAGE).string();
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
