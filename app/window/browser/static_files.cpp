/*
 * Turns a request path into a file below the page folder and answers with its bytes.
 * serve_static_file hands the path to resolve_page_file, which rebuilds it part by part, resolves
 * links and then checks with inside that the result is still below the root. When no file comes
 * back, the escaped flag decides between 403 and 404.
 */
#include "window/browser/static_files.hpp"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "platform/utf8_path.hpp"

namespace qiro::app {
namespace {

const std::map<std::string, std::string>& content_types() {
  // Built on the first call and only read afterwards, so concurrent requests can share it.
  static const std::map<std::string, std::string> types{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  return types;
}

bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

}  // namespace

std::string content_type_for(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  // The table's keys are lower case, so LOGO.PNG must become .png to be found.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = content_types().find(ext);
  return it == content_types().end() ? "application/octet-stream" : it->second;
}

std::optional<std::filesystem::path> resolve_page_file(const std::filesystem::path& root,
                                                       const std::string& request_path,
                                                       bool& escaped) {
  escaped = false;
  // The explicit length 3 keeps the NUL in the search set; backslash and colon can act as
  // separator and drive mark on Windows.
  if (request_path.empty() || request_path.front() != '/' ||
      request_path.find_first_of(std::string("\\:\0", 3)) != std::string::npos) {
    escaped = true;
    return std::nullopt;
  }
  // The path is taken apart by hand so that no part of it can be absolute or climb up.
  std::filesystem::path relative;
  std::size_t pos = 1;
  while (pos <= request_path.size()) {
    auto end = request_path.find('/', pos);
    if (end == std::string::npos) end = request_path.size();
    const std::string part = request_path.substr(pos, end - pos);
    if (part == "..") {
      escaped = true;
      return std::nullopt;
    }
    // Empty and "." parts vanish: "/js//./app.js" gives js/app.js, while "/" leaves relative empty
    // and so falls back to index.html.
    if (!part.empty() && part != ".") relative /= path_from_utf8(part);
    pos = end + 1;
  }
  if (relative.empty()) relative = "index.html";

  std::error_code ec;
  // canonical fails for a path that does not exist; escaped is still false then, so the answer is
  // 404.
  const auto file = std::filesystem::canonical(root / relative, ec);
  if (ec) return std::nullopt;
  // A link inside the folder may still point out of it.
  if (!inside(root, file)) {
    escaped = true;
    return std::nullopt;
  }
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

void serve_static_file(const std::filesystem::path& root, const std::string& request_path,
                       httplib::Response& res) {
  bool escaped = false;
  const auto file = resolve_page_file(root, request_path, escaped);
  if (!file) {
    res.status = escaped ? 403 : 404;
    res.set_content(escaped ? "Forbidden\n" : "Not Found\n", "text/plain; charset=utf-8");
    return;
  }
  std::ifstream in(*file, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets failbit without eofbit, which ends here.
  if (!in && !in.eof()) {
    res.status = 500;
    res.set_content("Cannot read the file\n", "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_content(std::move(body), content_type_for(*file));
}

}  // namespace qiro::app
