/*
 * Turns the command line into an AppOptions or one error message, and builds the matching help
 * text. Parsing runs in two passes: read_arguments walks the arguments in order, writes plain
 * settings straight into the options and collects in a Given what can only be judged once all are
 * known. parse_app_options then lets help and version win, reports the first reading error,
 * settles the mode and rejects browser options outside the browser mode. Nothing is kept between
 * calls, and the options may be partly filled when an error is set.
 */
#include "app_options.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "qiro/ipv4.hpp"

namespace qiro::app {
namespace {

// An option that takes a value, and how its value is named when it is missing.
struct ValueOption {
  std::string_view name;
  std::string_view value_name;
};
// Being listed here makes a name take a value, and the second text completes the error for a
// missing one: "--port needs a port number".
constexpr std::array<ValueOption, 2> VALUE_OPTIONS{{
    {"--port", "a port number"},
    {"--listen", "an IPv4 address"},
}};

bool is_value_option(std::string_view name) {
  return std::any_of(VALUE_OPTIONS.begin(), VALUE_OPTIONS.end(),
                     [name](const ValueOption& o) { return o.name == name; });
}

std::string_view value_name_of(std::string_view name) {
  for (const ValueOption& o : VALUE_OPTIONS) {
    if (o.name == name) return o.value_name;
  }
  return "a value";
}

// The answer depends on the build: without a desktop window --automation is no flag, so
// read_arguments reports it as an unknown option.
bool is_flag(std::string_view name, const AppPlatform& platform) {
  if (name == "--automation") return platform.desktop_window;
  return name == "--debug" || name == "--rpc" || name == "--browser" || name == "--no-open" ||
         name == "--help" || name == "-h" || name == "--version";
}

// These mean something only when a page is served to a browser. The set mixes a flag with the two
// value options, so it is tested apart from how an option is read.
bool is_browser_option(std::string_view name) {
  return name == "--no-open" || name == "--port" || name == "--listen";
}

// Returns the error text, or nothing on success; port is written only on success, so a rejected
// value leaves the default in place.
std::optional<std::string> read_port(const std::string& value, int& port) {
  // The length limit comes before any conversion: five digits give at most 99999, which std::stoi
  // can hold, so it cannot throw here. Signs and spaces fail the digit test, while leading zeros
  // pass within the five characters ("00080" gives 80).
  const bool digits =
      !value.empty() && value.size() <= 5 &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(value) > 65535) {
    return "--port must be a number from 0 to 65535, got '" + value + "'";
  }
  port = std::stoi(value);
  return std::nullopt;
}

std::optional<std::string> read_listen(const std::string& value, std::string& address) {
  // Only the four-part dotted form: the Host header of each request is checked against it.
  if (!qiro::parse_ipv4(value, qiro::Ipv4Syntax::dotted_quad)) {
    return "--listen must be an IPv4 address, got '" + value + "'";
  }
  // The text is stored as typed, not the parsed form.
  address = value;
  return std::nullopt;
}

// What the arguments say, one by one, before the options are checked against each other.
struct Given {
  std::vector<std::string> modes;             // --rpc, --browser, --automation as given
  std::optional<std::string> browser_option;  // the first of --no-open, --port, --listen
  std::optional<std::string> error;           // the first argument that could not be read
};

// Never stops early: after an error it goes on to the last argument, because a later --help or
// --version must still be seen. Flags and valid values go into out at once, even when the caller
// ends up reporting an error.
Given read_arguments(const std::vector<std::string>& args, const AppPlatform& platform,
                     AppOptions& out) {
  Given given;
  std::vector<std::string> values_seen;
  // Keeps the first message and drops later ones, so the user is told about the leftmost problem.
  const auto fail = [&given](std::string message) {
    if (!given.error) given.error = std::move(message);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // rfind with position 0 is a prefix test. Only arguments starting with "--" are split at "=":
    // "--port=8080" gives the name "--port" with equals at 6, while "-h=1" stays whole and ends up
    // unknown. With npos, substr returns the entire argument.
    const std::size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    const std::string name = arg.substr(0, equals);
    if (is_flag(name, platform)) {
      if (equals != std::string::npos) {
        fail(name + " takes no value");
        continue;
      }
      if (name == "--help" || name == "-h") out.help = true;
      if (name == "--version") out.version = true;
      if (name == "--debug") out.debug = true;
      if (name == "--no-open") out.browser.open = false;
      if (name == "--automation") out.automation = true;
      if (name == "--rpc" || name == "--browser" || name == "--automation") {
        given.modes.push_back(name);
      }
    } else if (is_value_option(name)) {
      std::optional<std::string> value;
      // An attached value is taken whatever it looks like; a detached one must not look like an
      // option. "--port -h" therefore leaves -h for the next round, where it still asks for help,
      // but "--port -1" takes "-1" as the value and read_port rejects it.
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0 &&
                 !is_flag(args[i + 1], platform)) {
        // Another option where the value belongs means the value is missing.
        value = args[++i];
      }
      // An empty value counts as missing, both for "--port=" and for an empty next argument.
      if (!value || value->empty()) {
        fail(name + " needs " + std::string(value_name_of(name)));
        continue;
      }
      // A repeated value option is an error even with the same value, whereas flags may be
      // repeated freely.
      if (std::find(values_seen.begin(), values_seen.end(), name) != values_seen.end()) {
        fail(name + " is given more than once");
        continue;
      }
      values_seen.push_back(name);
      // Each name in VALUE_OPTIONS needs its reader chosen here; whatever is not --port goes to
      // read_listen.
      const auto error = name == "--port" ? read_port(*value, out.browser.port)
                                          : read_listen(*value, out.browser.listen_address);
      if (error) fail(*error);
    } else if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
      fail("unknown option '" + name + "'");
      continue;
    } else {
      fail("unexpected argument '" + arg + "'");
      continue;
    }
    // Reached by flags and value options alike; the branches that gave up on an argument have
    // skipped it with continue.
    if (is_browser_option(name) && !given.browser_option) given.browser_option = name;
  }
  return given;
}

}  // namespace

ParsedOptions parse_app_options(const std::vector<std::string>& args, const AppPlatform& platform) {
  ParsedOptions parsed;
  AppOptions& options = parsed.options;
  const Given given = read_arguments(args, platform, options);
  // Must come before the error check: returning here leaves parsed.error empty, so "--bogus
  // --help" still shows the help.
  if (options.help || options.version) return parsed;
  if (given.error) {
    parsed.error = given.error;
    return parsed;
  }
  // At most one mode: --rpc, --browser, or the desktop window that --automation drives.
  if (given.modes.size() > 1) {
    // Repeating one mode is harmless, so duplicates are removed first: "--rpc --rpc" passes, while
    // "--rpc --browser --rpc" leaves two names and is refused, naming them in the order given.
    std::vector<std::string> distinct;
    for (const std::string& m : given.modes) {
      if (std::find(distinct.begin(), distinct.end(), m) == distinct.end()) distinct.push_back(m);
    }
    if (distinct.size() > 1) {
      parsed.error = distinct[0] + " and " + distinct[1] + " cannot be used together";
      return parsed;
    }
  }
  const auto has_mode = [&given](std::string_view m) {
    return std::find(given.modes.begin(), given.modes.end(), m) != given.modes.end();
  };
  // With neither branch taken the mode keeps its default, window, which also covers --automation.
  // That happens only on a build with a desktop window.
  if (has_mode("--rpc")) {
    options.mode = AppOptions::Mode::rpc;
  } else if (has_mode("--browser") || !platform.desktop_window) {
    options.mode = AppOptions::Mode::browser;
  }
  // Has to follow the choice of mode, since a build without the window is in browser mode by
  // default and accepts "--port 8080" alone. With a window the same line yields "--port needs
  // --browser".
  if (given.browser_option && options.mode != AppOptions::Mode::browser) {
    parsed.error = options.mode == AppOptions::Mode::rpc
                       ? *given.browser_option + " cannot be used with --rpc"
                       : *given.browser_option + " needs --browser";
  }
  return parsed;
}

// The two variants differ in syntax and in the default they describe, and have to stay in step
// with is_flag, VALUE_OPTIONS and the mode rules in parse_app_options.
std::string usage_text(const AppPlatform& platform) {
  std::string text;
  if (platform.desktop_window) {
    text +=
        "Usage: qiro-config [--debug] [--rpc | --automation | --browser [--no-open] [--port N]\n"
        "                   [--listen ADDR]]\n";
  } else {
    text +=
        "Usage: qiro-config [--debug] [--rpc | [--browser] [--no-open] [--port N] [--listen "
        "ADDR]]\n";
  }
  text +=
      "\n"
      "Finds QIRO units on the local network, connects to one and shows its status, telemetry\n"
      "and logs, changes its settings, runs Zigbee join/leave and updates its firmware.\n"
      "\n";
  if (platform.desktop_window) {
    text +=
        "  (no option)    open the desktop window\n"
        "  --rpc          headless mode: JSON-RPC 2.0 on standard input/output, one message per\n"
        "                 line; no window is opened\n"
        "  --debug        debug logging; in the window also the web inspector\n"
        "  --automation   let a WebDriver session (WebKitWebDriver) drive the window\n"
        "  --browser      serve the tool to your own web browser on 127.0.0.1 and open it there;\n"
        "                 the printed address carries the access token; closing the page quits\n"
        "  --no-open      with --browser: only print the address\n"
        "  --port N       with --browser: listen on port N instead of a free one\n"
        "  --listen ADDR  with --browser: listen on this IPv4 address instead of 127.0.0.1 (then\n"
        "                 anyone on that network who has the address can control your units)\n";
  } else {
    text +=
        "  (no option)    serve the tool to your web browser on 127.0.0.1 and open it there;\n"
        "                 the printed address carries the access token; keep this console\n"
        "                 open: closing it, Ctrl+C, or closing the last page quits\n"
        "  --rpc          headless mode: JSON-RPC 2.0 on standard input/output, one message per\n"
        "                 line; no page is served\n"
        "  --debug        debug logging\n"
        "  --browser      the same as no option\n"
        "  --no-open      only print the address, do not open the browser\n"
        "  --port N       listen on port N instead of a free one\n"
        "  --listen ADDR  listen on this IPv4 address instead of 127.0.0.1 (then anyone on that\n"
        "                 network who has the address can control your units)\n";
  }
  text +=
      "  --help         show this text\n"
      "  --version      show the version and build identity\n"
      "\n"
      "Settings: " +
      platform.settings_location +
      ". Environment: QIRO_OTA_API_URL,\n"
      "QIRO_CA_BUNDLE.\n" +
      platform.documentation + "\n";
  return text;
}

}  // namespace qiro::app
