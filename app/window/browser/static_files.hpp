// Serving the page's files: only regular files inside the page folder (after resolving every
// link), with the content type their extension calls for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace httplib {
struct Response;
}

namespace qiro::app {

// The content type for a file name ("index.html" gives "text/html; charset=utf-8"); unknown
// extensions get "application/octet-stream".
std::string content_type_for(const std::filesystem::path& file);

// The file that a request path names inside `root` (canonical), or nothing when the path
// leaves the folder or names no regular file. `escaped` tells the two apart.
std::optional<std::filesystem::path> resolve_page_file(const std::filesystem::path& root,
                                                       const std::string& request_path,
                                                       bool& escaped);

// Answers a GET for `request_path` (already percent-decoded): 200 with the file, 403 for a
// path that leaves the folder, 404 otherwise.
void serve_static_file(const std::filesystem::path& root, const std::string& request_path,
                       httplib::Response& res);

}  // namespace qiro::app
