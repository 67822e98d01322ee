// Where the UI page web/index.html is found: in the data folder of an installed copy, else
// in web/ beside the executable (the unpacked Windows folder; in a build tree, the link to the
// source tree's page that the build makes there). No build path is compiled in, so a copied
// program never serves a page from a build folder that happens to exist.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qiro::app {

// The rule itself, for the executable in `exe_dir`: ../share/qiro-config/web/index.html, then
// web/index.html beside it (with links resolved); nothing when neither is a file.
std::optional<std::string> find_html_path(const std::filesystem::path& exe_dir);

// The page of this program, or nothing when it has none.
std::optional<std::string> get_html_path();

// What to tell the user when the executable in `exe_dir` has no page: on Windows the whole
// unpacked folder is needed (a program started inside the ZIP or copied alone has none);
// elsewhere the installation is incomplete.
std::string missing_page_message(const std::filesystem::path& exe_dir, bool windows);

// The folder of this program's executable (the working folder when the system cannot tell).
std::filesystem::path executable_dir();

}  // namespace qiro::app
