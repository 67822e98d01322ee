/*
 * Decides which requests may go on and prepares the token's way to the user's browser. The request
 * checks work on plain strings and keep no state. To open the page, page_address puts the token
 * into an address, launch_page wraps that in a redirecting page, and LaunchFile keeps the page on
 * disk.
 */
#include "window/browser/browser_access.hpp"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/private_dir.hpp"

namespace qiro::app {
namespace {

// Enough for the double-quoted attributes launch_page fills; a single-quoted one would need the
// apostrophe escaped too.
std::string html_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A differing bit stays set to the end: 'a' against 'b' leaves 0x61 ^ 0x62 = 3.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool needs_token(const std::string& method, const std::string& path) {
  return method != "GET" || path == "/events";
}

bool fetch_site_allowed(const std::string& site, const std::string& mode, const std::string& dest,
                        const std::string& method, const std::string& path) {
  if (site.empty() || site == "same-origin" || site == "none") return true;
  return method == "GET" && mode == "navigate" && dest == "document" &&
         (path == "/" || path == "/index.html");
}

std::string page_address(const std::string& host, int port, const std::string& token) {
  return "http://" + host + ":" + std::to_string(port) + "/#token=" + token;
}

std::string launch_page(const std::string& address) {
  const std::string target = html_escaped(address);
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=" +
         target + "\">\n<title>QIRO Config</title>\n</head>\n<body>\n<p>Opening <a href=\"" +
         target + "\">QIRO Config</a>&hellip;</p>\n</body>\n</html>\n";
}

LaunchFile::LaunchFile(const std::string& address)
    : _dir(make_private_temp_dir("qiro-config-open-")), _path(_dir / "open.html") {
  try {
    // Only the user may read it, even where the folder's own mode is not enough.
    { std::ofstream create(_path, std::ios::binary | std::ios::trunc); }
    // Restricted while still empty, so the token is never in the file under a wider mode;
    // reopening it keeps the permissions.
    std::filesystem::permissions(
        _path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace);
    std::ofstream out(_path, std::ios::binary | std::ios::trunc);
    out << launch_page(address);
    // Closing flushes, so a late write failure shows in the check below.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + _path.string());
  } catch (...) {
    // The destructor does not run when the constructor throws, so the folder goes here; the error
    // code keeps a failed cleanup from replacing the original exception.
    std::error_code ec;
    std::filesystem::remove_all(_dir, ec);
    throw;
  }
}

LaunchFile::~LaunchFile() {
  std::error_code ec;
  std::filesystem::remove_all(_dir, ec);
}

}  // namespace qiro::app
