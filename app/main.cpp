// qiro-config: creates the bridge, opens the window with the page and runs the GUI loop.
// With --rpc the window is the headless JSON-RPC transport on standard input/output; with
// --browser the page is served to the user's own web browser.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "app_options.hpp"
#include "browser_main.hpp"
#include "html_path.hpp"
#include "log.hpp"
#include "platform/command_line.hpp"
#include "platform/console.hpp"
#include "protocol_bridge/app_info.hpp"
#include "run/run_app.hpp"
#include "run/run_headless.hpp"
#ifdef QIRO_HAS_GTK_WINDOW
#include "window/gtk/desktop_window.hpp"
#endif

namespace {

using qiro::app::Json;

// The options and help of this build: with or without the desktop window, and where its
// settings and documentation are.
qiro::app::AppPlatform this_platform() {
  qiro::app::AppPlatform platform;
#ifdef QIRO_HAS_GTK_WINDOW
  platform.desktop_window = true;
#else
  platform.desktop_window = false;
#endif
#ifdef _WIN32
  platform.settings_location = "%APPDATA%\\QIRO-Config\\settings.json";
  platform.documentation = "See README.txt beside qiro-config.exe for the details.";
#elif defined(__APPLE__)
  platform.settings_location = "~/Library/Application Support/QIRO-Config/settings.json";
#endif
  return platform;
}

#ifdef _WIN32
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

// A program without its page (run from inside the ZIP, copied alone, a broken installation)
// has nothing to show; the message says how to mend that.
struct MissingPage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every log line goes to standard error; standard output belongs to the transport.
void set_up_logging(bool debug) {
  spdlog::set_default_logger(spdlog::stderr_color_mt("qiro-config"));
  spdlog::set_level(debug ? spdlog::level::debug : spdlog::level::info);
}

// The window's options with the page, when there is one; a mode that shows the page needs
// it (MissingPage otherwise).
qiro::app::WindowOptions page_options(bool needs_page) {
  qiro::app::WindowOptions options;
  if (auto page = qiro::app::get_html_path()) {
    options.url = *page;
    qiro::app::module_logger("app")->debug("Page: {}", options.url);
  } else if (needs_page) {
    throw MissingPage(qiro::app::missing_page_message(qiro::app::executable_dir(), WINDOWS));
  }
  return options;
}

// The application with a window that shows the page: `make_window(options, handler)`
// returns the window, or nothing when none can be made.
template <class MakeWindow>
int run_page_app(bool debug, MakeWindow make_window) {
  return qiro::app::run_app(page_options(true), debug, std::move(make_window));
}

// The page served over HTTP to the user's own browser.
int run_browser(const qiro::app::AppOptions& app) {
  return run_page_app(
      app.debug, [&app](const qiro::app::WindowOptions& options, qiro::app::MethodHandler handler) {
        return qiro::app::open_browser_window(options, std::move(handler), app.browser);
      });
}

int run_window(const qiro::app::AppOptions& app) {
#ifdef QIRO_HAS_GTK_WINDOW
  return run_page_app(
      app.debug, [&app](const qiro::app::WindowOptions& options, qiro::app::MethodHandler handler) {
        qiro::app::DesktopWindowSettings settings;
        settings.operations = qiro::app::OperationTable::instance().names();
        settings.debug = app.debug;
        settings.automation = app.automation;
        settings.app_version = qiro::app::make_app_info(std::nullopt)["app_version"];
        return qiro::app::DesktopWindow::create(options, std::move(handler), std::move(settings));
      });
#else
  // A build without the desktop window shows the page in the user's browser.
  return run_browser(app);
#endif
}

int run(const qiro::app::AppOptions& app) {
  try {
    switch (app.mode) {
      case qiro::app::AppOptions::Mode::rpc:
        return qiro::app::run_headless(page_options(false), app.debug);
      case qiro::app::AppOptions::Mode::browser:
        return run_browser(app);
      case qiro::app::AppOptions::Mode::window:
        break;
    }
    return run_window(app);
  } catch (const MissingPage& e) {
    std::cerr << "qiro-config: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "qiro-config: " << e.what() << "\n";
    if (app.mode == qiro::app::AppOptions::Mode::window) {
      std::cerr << "No window could be opened (is a graphical session available, with DISPLAY "
                   "or WAYLAND_DISPLAY set?). Use `qiro-config --rpc` for the headless mode.\n";
    }
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const qiro::app::AppPlatform platform = this_platform();
  const qiro::app::ParsedOptions parsed =
      qiro::app::parse_app_options(qiro::app::command_line_arguments(argc, argv), platform);
  const qiro::app::AppOptions& options = parsed.options;
  if (options.help) {
    std::cout << qiro::app::usage_text(platform);
    return 0;
  }
  if (options.version) {
    std::cout << qiro::app::version_text("qiro-config");
    return 0;
  }
  if (parsed.error) {
    std::cerr << "qiro-config: " << *parsed.error
              << "\nRun 'qiro-config --help' for the options.\n";
    return 2;
  }
  set_up_logging(options.debug);
  const int status = run(options);
  // Started by double-click, the console would close with the reason on it.
  if (status != 0) qiro::app::hold_console_until_key();
  return status;
}
