// Who may reach what in the browser window, and how the user's browser is given the access
// token without it passing through a cookie or a command line.
#pragma once

#include <filesystem>
#include <string>

namespace qiro::app {

// The request header that carries the token on every call, event stream and upload. A header
// is sent only by the page's own scripts, never by the browser on its own to another server,
// as a cookie would be (cookies are not kept apart by port).
inline constexpr const char* TOKEN_HEADER = "X-Qiro-Token";

// Whether an IPv4 address text is a loopback address (127.0.0.0/8).
inline bool is_loopback(const std::string& address) {
  return address.rfind("127.", 0) == 0;
}

// Compares without an early exit, so the time taken tells nothing about the token.
bool same_secret(const std::string& a, const std::string& b);

// Whether a request needs the token: everything but reading the page's files, which are the
// same for every user and hold no secret.
bool needs_token(const std::string& method, const std::string& path);

// Whether a request with these Sec-Fetch-* values may go on. Requests from other sites are
// refused, with one exception: opening the page itself as a top-level document, which is what
// the launch file on disk does (a file page counts as another site). That answer is the
// public page only; it carries nothing the other site can read.
bool fetch_site_allowed(const std::string& site, const std::string& mode, const std::string& dest,
                        const std::string& method, const std::string& path);

// The address a user opens: the token travels in the fragment, which browsers never send to
// any server; the page moves it into the tab's session storage.
std::string page_address(const std::string& host, int port, const std::string& token);

// The launch page: a small HTML file that sends the browser on to `address`.
std::string launch_page(const std::string& address);

// A launch page written to a folder only the user can read, so the browser can be started on
// a file name instead of an address with the token in it (a command line is readable by every
// local user). The folder goes with the object.
class LaunchFile {
 public:
  // Throws std::system_error or std::runtime_error when it cannot write the file.
  explicit LaunchFile(const std::string& address);
  ~LaunchFile();
  LaunchFile(const LaunchFile&) = delete;
  LaunchFile& operator=(const LaunchFile&) = delete;

  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _dir;
  std::filesystem::path _path;
};

}  // namespace qiro::app
