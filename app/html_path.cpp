#include "html_path.hpp"

#include <system_error>

#include "platform/executable_path.hpp"
#include "platform/utf8_path.hpp"

namespace qiro::app {
namespace {

const std::filesystem::path PAGE = std::filesystem::path("web") / "index.html";

// The error_code overload makes a missing or unreachable path a plain false instead of an
// exception.
bool is_page_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::filesystem::path executable_dir() {
  if (auto exe = executable_path()) return exe->parent_path();
  std::error_code ec;
  // Yields an empty path, without throwing, if even the working folder cannot be read.
  return std::filesystem::current_path(ec);
}

std::optional<std::string> find_html_path(const std::filesystem::path& exe_dir) {
  const auto dir = std::filesystem::absolute(exe_dir);
  // Made absolute first so that a relative folder has a parent to step up to. For /usr/bin the
  // first candidate is /usr/share/qiro-config/web/index.html, and it wins when both exist.
  for (const auto& page : {dir.parent_path() / "share" / "qiro-config" / PAGE, dir / PAGE}) {
    if (!is_page_file(page)) continue;
    // The file itself, not the link to it that a build tree has: the page's address then
    // names the folder its files really lie in.
    std::error_code ec;
    const auto real = std::filesystem::canonical(page, ec);
    // If the links cannot be resolved, the path that was found is still used.
    return utf8_from_path(ec ? page : real);
  }
  return std::nullopt;
}

std::string missing_page_message(const std::filesystem::path& exe_dir, bool windows) {
  const std::string dir = utf8_from_path(std::filesystem::absolute(exe_dir));
  if (windows) {
    return "The folder \"web\" with the application's page is missing beside qiro-config.exe "
           "in " +
           dir +
           ".\nUnpack the whole ZIP file into a folder first (in Explorer: right-click, "
           "Extract All), then start qiro-config.exe from that folder. It cannot run from "
           "inside the ZIP file or copied alone.";
  }
  return "The application's page (web/index.html) is neither in " +
         utf8_from_path(std::filesystem::absolute(exe_dir).parent_path() / "share" /
                        "qiro-config") +
         " nor beside the program in " + dir +
         ": the installation is incomplete. Reinstall the package.";
}

std::optional<std::string> get_html_path() {
  return find_html_path(executable_dir());
}

}  // namespace qiro::app
