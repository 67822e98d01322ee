// qiro: the command line over the bridge's operations, for shells, scripts and fleets. It
// reads the command line, checks it whole before any unit is contacted, runs the one chosen
// command through a bridge of its own and exits with a status scripts can test
// (exit_codes.hpp).
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include "cli/commands.hpp"
#include "cli/context.hpp"
#include "cli/exit_codes.hpp"
#include "cli/interruption.hpp"
#include "cli/output.hpp"
#include "cli/session.hpp"
#include "platform/command_line.hpp"
#include "protocol_bridge/app_info.hpp"

namespace {

using namespace qiro::cli;

constexpr const char* PROGRAM = "qiro";

// The program's parser: the global options and every command group.
void describe_program(CLI::App& app, Context& context) {
  // (CLI11 ends the text with a line break of its own.)
  app.set_version_flag(
      "--version",
      [] {
        std::string text = qiro::app::version_text(PROGRAM);
        text.pop_back();
        return text;
      },
      "Show the program's version and exit");
  app.add_flag("--json", context.options.json,
               "Write results as JSON (one document; JSON lines for streams)");
  app.add_flag("-q,--quiet", context.options.quiet, "Show no progress and no notes");
  app.add_option("--settings", context.options.settings_path,
                 "Settings file to use instead of the window's own")
      ->type_name("PATH");
  app.add_flag("--no-save", context.options.no_save,
               "Leave the settings file untouched (saved units are not updated)");
  app.add_flag("--debug", context.options.debug, "Log debug messages to standard error");
  // At most one command; an unknown word is reported as not expected, none at all below.
  app.require_subcommand(0, 1);
  // The global options may also follow the command ("qiro status HOST --json").
  app.fallthrough();
  app.footer(
      "Exit status: 0 success, 1 an operation failed, 2 usage error, 3 some units failed, "
      "130 interrupted.\nRun 'qiro COMMAND --help' for a command's options and examples.");

  add_query_commands(app, context);
  add_config_commands(app, context);
  add_rpc_command(app, context);
}

// Reads the command line into the context. Returns the exit status when the program ends
// here (help, version, a usage error), else nothing.
std::optional<int> read_command_line(CLI::App& app, Context& context,
                                     const std::vector<std::string>& arguments) {
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // help or version, on standard output
  } catch (const CLI::ParseError& e) {
    std::cerr << PROGRAM << ": " << e.what() << " (see '" << PROGRAM << " --help')\n";
    return EXIT_USAGE;
  }
  if (!context.chosen()) {
    std::cerr << PROGRAM << ": a command is required (see '" << PROGRAM << " --help')\n";
    return EXIT_USAGE;
  }
  return std::nullopt;
}

// Log lines go to standard error, below warnings only with --debug.
void set_up_logging(const GlobalOptions& options) {
  spdlog::set_default_logger(spdlog::stderr_color_mt(PROGRAM));
  if (options.debug) {
    spdlog::set_level(spdlog::level::debug);
  } else {
    spdlog::set_level(options.quiet ? spdlog::level::err : spdlog::level::warn);
  }
}

// Runs the chosen command; an operation's failure is its error text and status 1.
int run_command(Context& context) {
  Output output({context.options.json, context.options.quiet}, std::cout, std::cerr);
  try {
    const int status = context.run_chosen(output);
    return Interruption::instance().requested() ? EXIT_INTERRUPTED : status;
  } catch (const UsageError& e) {
    // Found before any unit was contacted.
    output.error(std::string(PROGRAM) + ": " + e.what() + " (see '" + PROGRAM + " --help')");
    return EXIT_USAGE;
  } catch (const OperationFailed& e) {
    if (Interruption::instance().requested()) return EXIT_INTERRUPTED;
    output.error(e.what());
  } catch (const std::exception& e) {
    output.error(std::string(PROGRAM) + ": " + e.what());
  }
  return EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
  Context context;
  CLI::App app("Configure and monitor QIRO units from the command line.", PROGRAM);
  // 1. The commands and options this program offers.
  describe_program(app, context);
  // 2. The command line, checked whole before anything is contacted.
  if (auto status =
          read_command_line(app, context, qiro::app::command_line_arguments(argc, argv))) {
    return *status;
  }
  // 3. Logging as the options ask.
  set_up_logging(context.options);
  // 4. Ctrl+C cancels the work under way instead of ending the process mid-step.
  Interruption::instance().start();
  // 5. The chosen command.
  return run_command(context);
}
