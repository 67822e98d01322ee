// The browser mode of qiro-config (--browser): the page served on loopback to the user's own
// web browser instead of a desktop window.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qiro::app {

struct BrowserArgs {
  std::string listen_address = "127.0.0.1";
  int port = 0;
  bool open = true;
};

// Reads --listen ADDR, --port N and --no-open from the command line. Returns the reason when
// an argument is missing or invalid.
std::optional<std::string> parse_browser_args(const std::vector<std::string>& args,
                                              BrowserArgs& out);

// Runs the browser mode until the last page has gone (or Ctrl+C); returns the exit status.
int run_browser(const std::vector<std::string>& args, bool debug);

}  // namespace qiro::app
