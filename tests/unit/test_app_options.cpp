// qiro-config's command line: one parser for every mode, with the exact reason for each
// argument list it refuses, on builds with and without the desktop window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_options.hpp"

namespace qiro::app {
namespace {

using Mode = AppOptions::Mode;

// The build with a window. The two texts are the settings path and the closing hint that the help
// test looks for in usage_text.
const AppPlatform DESKTOP{true, "$XDG_CONFIG_HOME/QIRO-Config/settings.json",
                          "See `man qiro-config` for the details."};
// The build without a window, where an empty command line means the browser and --automation is
// unknown.
const AppPlatform NO_WINDOW{false, "%APPDATA%\\QIRO-Config\\settings.json",
                            "See README.txt beside qiro-config.exe for the details."};

struct Accepted {
  const char* name;
  std::vector<std::string> args;
  Mode mode;
  int port;
  std::string listen;
  bool open;
};

void expect_accepted(const Accepted& c, const AppPlatform& platform) {
  SCOPED_TRACE(c.name);
  const ParsedOptions parsed = parse_app_options(c.args, platform);
  // A failed ASSERT leaves only this helper, so the caller's loop goes on to the next row. The
  // error text is read only when there is one.
  ASSERT_FALSE(parsed.error) << *parsed.error;
  EXPECT_EQ(parsed.options.mode, c.mode);
  EXPECT_EQ(parsed.options.browser.port, c.port);
  EXPECT_EQ(parsed.options.browser.listen_address, c.listen);
  EXPECT_EQ(parsed.options.browser.open, c.open);
}

TEST(AppOptions, ModesAndBrowserValuesOnTheDesktopBuild) {
  // The rows take both ends of the port range, 0 and 65535, and both spellings, `--port 8080` and
  // `--port=65535`. In one row --browser comes last, so whether a browser option fits the mode can
  // be judged only after the whole list is read.
  const Accepted cases[] = {
      {"no option opens the window", {}, Mode::window, 0, "127.0.0.1", true},
      {"headless", {"--rpc", "--debug"}, Mode::rpc, 0, "127.0.0.1", true},
      {"automation drives the window", {"--automation"}, Mode::window, 0, "127.0.0.1", true},
      {"port as the last argument",
       {"--browser", "--port", "8080"},
       Mode::browser,
       8080,
       "127.0.0.1",
       true},
      {"browser options before --browser",
       {"--port", "0", "--listen", "127.0.0.2", "--no-open", "--browser"},
       Mode::browser,
       0,
       "127.0.0.2",
       false},
      {"values after =",
       {"--browser", "--port=65535", "--listen=10.0.0.1"},
       Mode::browser,
       65535,
       "10.0.0.1",
       true},
      {"a repeated mode flag", {"--rpc", "--rpc"}, Mode::rpc, 0, "127.0.0.1", true},
  };
  for (const Accepted& c : cases) expect_accepted(c, DESKTOP);
}

// Here `--no-open --port 9000` is accepted without --browser, while the desktop build refuses
// `--port 80` because its default mode is the window.
TEST(AppOptions, WithoutTheDesktopWindowTheBrowserIsTheDefault) {
  const Accepted cases[] = {
      {"no option", {}, Mode::browser, 0, "127.0.0.1", true},
      {"browser options alone",
       {"--no-open", "--port", "9000"},
       Mode::browser,
       9000,
       "127.0.0.1",
       false},
      {"--browser is allowed", {"--browser", "--no-open"}, Mode::browser, 0, "127.0.0.1", false},
      {"headless", {"--rpc"}, Mode::rpc, 0, "127.0.0.1", true},
  };
  for (const Accepted& c : cases) expect_accepted(c, NO_WINDOW);
}

// Compares the whole message, so a change of wording in the parser must be made here too. Where
// two modes clash, the message names them in the order given, which is why those pairs appear both
// ways round.
TEST(AppOptions, RefusedArgumentListsNameTheirReason) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A reference to one of the two constants above, which outlive the table.
    const AppPlatform& platform;
    std::string error;
  };
  // What follows --port decides the reason: `--no-open` counts as a missing value, but `-1` is
  // taken as the value and refused by range, as is 65536, one past the limit. With several faults
  // the first argument at fault is reported, so `--port x --bogus` complains about 'x' and never
  // reaches --bogus.
  const Case cases[] = {
      {"--port at the end", {"--browser", "--port"}, DESKTOP, "--port needs a port number"},
      {"--listen at the end", {"--browser", "--listen"}, DESKTOP, "--listen needs an IPv4 address"},
      {"an option where the value belongs",
       {"--browser", "--port", "--no-open"},
       DESKTOP,
       "--port needs a port number"},
      {"an empty value after =", {"--browser", "--port="}, DESKTOP, "--port needs a port number"},
      {"port out of range",
       {"--browser", "--port", "65536"},
       DESKTOP,
       "--port must be a number from 0 to 65535, got '65536'"},
      {"negative port",
       {"--browser", "--port", "-1"},
       DESKTOP,
       "--port must be a number from 0 to 65535, got '-1'"},
      {"port with a sign",
       {"--browser", "--port=+80"},
       DESKTOP,
       "--port must be a number from 0 to 65535, got '+80'"},
      {"short address",
       {"--browser", "--listen", "127.1"},
       DESKTOP,
       "--listen must be an IPv4 address, got '127.1'"},
      {"port given twice",
       {"--browser", "--port", "1", "--port=2"},
       DESKTOP,
       "--port is given more than once"},
      {"a flag with a value", {"--rpc=yes"}, DESKTOP, "--rpc takes no value"},
      {"unknown option", {"--rpc", "--verbose"}, DESKTOP, "unknown option '--verbose'"},
      {"unknown option with a value", {"--colour=red"}, DESKTOP, "unknown option '--colour'"},
      {"unknown short option", {"-v"}, DESKTOP, "unknown option '-v'"},
      {"a stray word", {"--rpc", "now"}, DESKTOP, "unexpected argument 'now'"},
      {"headless and browser",
       {"--rpc", "--browser"},
       DESKTOP,
       "--rpc and --browser cannot be used together"},
      {"browser and headless",
       {"--browser", "--rpc"},
       DESKTOP,
       "--browser and --rpc cannot be used together"},
      {"automation and headless",
       {"--automation", "--rpc"},
       DESKTOP,
       "--automation and --rpc cannot be used together"},
      {"automation and browser",
       {"--browser", "--automation"},
       DESKTOP,
       "--browser and --automation cannot be used together"},
      {"a browser option with headless",
       {"--no-open", "--rpc"},
       DESKTOP,
       "--no-open cannot be used with --rpc"},
      {"a browser option for the window", {"--port", "80"}, DESKTOP, "--port needs --browser"},
      {"the first browser option is named",
       {"--listen", "127.0.0.1", "--no-open"},
       DESKTOP,
       "--listen needs --browser"},
      {"the first unreadable argument wins",
       {"--port", "x", "--bogus"},
       DESKTOP,
       "--port must be a number from 0 to 65535, got 'x'"},
      {"a browser option with headless, no window",
       {"--rpc", "--port", "80"},
       NO_WINDOW,
       "--port cannot be used with --rpc"},
      {"no automation without a window",
       {"--automation"},
       NO_WINDOW,
       "unknown option '--automation'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedOptions parsed = parse_app_options(c.args, c.platform);
    // Stops the whole test if a list was accepted, because the next line reads the error and there
    // would be none.
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(*parsed.error, c.error);
  }
}

// The lists include ones that would be refused on their own: two clashing modes, a stray word, and
// -h standing where the port number belongs. None of them may leave an error once help is asked
// for.
TEST(AppOptions, HelpAndVersionWinOverEveryOtherArgument) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                {"-h"},
                                                                {"--rpc", "--browser", "--help"},
                                                                {"--port", "-h"},
                                                                {"x", "--help"}}) {
    // The label is the last argument, so it tells the spelling of the help flag, not the exact
    // row.
    SCOPED_TRACE(args.back());
    const ParsedOptions parsed = parse_app_options(args, DESKTOP);
    EXPECT_FALSE(parsed.error);
    EXPECT_TRUE(parsed.options.help);
  }
  // An unknown option in front of --version must not turn the request into an error.
  const ParsedOptions version = parse_app_options({"--bogus", "--version"}, DESKTOP);
  EXPECT_FALSE(version.error);
  EXPECT_TRUE(version.options.version);
}

// Looks for key phrases rather than the full text, so the help can be reworded around them. The
// path and hint must come from the platform passed in.
TEST(AppOptions, HelpDescribesWhatTheBuildDoes) {
  const std::string desktop = usage_text(DESKTOP);
  EXPECT_NE(desktop.find("open the desktop window"), std::string::npos);
  EXPECT_NE(desktop.find("--automation"), std::string::npos);
  EXPECT_NE(desktop.find("$XDG_CONFIG_HOME/QIRO-Config/settings.json"), std::string::npos);
  EXPECT_NE(desktop.find("man qiro-config"), std::string::npos);

  const std::string browser = usage_text(NO_WINDOW);
  // None of these words may reach the help of a build without a window, since they describe things
  // it does not have. The streamed word shows which one was found.
  for (const char* absent : {"desktop window", "--automation", "WebKit", "XDG", "DISPLAY"}) {
    EXPECT_EQ(browser.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(browser.find("serve the tool to your web browser"), std::string::npos);
  EXPECT_NE(browser.find("%APPDATA%\\QIRO-Config\\settings.json"), std::string::npos);
  EXPECT_NE(browser.find("README.txt"), std::string::npos);
}

}  // namespace
}  // namespace qiro::app
