// Where the UI page web/index.html is found: a packaged build looks in its unpacked data
// folder, then beside the executable; a development run uses the source tree's copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qiro::app {

// The rule itself, with every input given: `packaged` says whether this is a packaged build,
// `unpack_dir` is its unpacked data folder when known, `exe_dir` the executable's folder,
// `source_dir` the folder of the development tree's web/. Only a packaged build checks that
// the file exists.
std::string find_html_path(bool packaged, const std::optional<std::filesystem::path>& unpack_dir,
                           const std::filesystem::path& exe_dir,
                           const std::filesystem::path& source_dir);

// Whether the executable in exe_dir is a packaged copy rather than the one the build put in
// build_bin_dir (a development run).
bool is_packaged(const std::filesystem::path& exe_dir, const std::filesystem::path& build_bin_dir);

// The page of this build.
std::string get_html_path();

}  // namespace qiro::app
