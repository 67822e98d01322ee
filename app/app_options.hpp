// What qiro-config was asked to do: its one command-line parser, shared by every mode, and
// the help text of the build it runs in.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qiro::app {

// Where the page is served in the browser mode.
struct BrowserArgs {
  std::string listen_address = "127.0.0.1";
  int port = 0;
  bool open = true;
};

// What the build offers, which decides the options it takes and what it does without one.
struct AppPlatform {
  // The desktop window exists (GTK builds); without it the page opens in the user's browser,
  // and the browser's options need no --browser.
  bool desktop_window = true;
  // The settings file as the user sees it, for the help text.
  std::string settings_location = "$XDG_CONFIG_HOME/QIRO-Config/settings.json";
  // Where the full documentation is, for the last line of the help text.
  std::string documentation =
      "See `man qiro-config` for the details, the headless mode's "
      "messages included.";
};

struct AppOptions {
  enum class Mode { window, rpc, browser };
  Mode mode = Mode::window;
  bool debug = false;
  bool automation = false;
  bool help = false;
  bool version = false;
  BrowserArgs browser;
};

// The options, or the one reason they cannot be used.
struct ParsedOptions {
  AppOptions options;
  std::optional<std::string> error;
};

// Reads the arguments after the program name. Values follow their option as the next
// argument or after "=" (--port 8080, --port=8080). --help and --version anywhere win over
// every other argument, errors included, so the help is always reachable. On a build without
// the desktop window the browser mode is the default and --automation does not exist.
ParsedOptions parse_app_options(const std::vector<std::string>& args, const AppPlatform& platform);

// The --help text for `platform`.
std::string usage_text(const AppPlatform& platform);

}  // namespace qiro::app
