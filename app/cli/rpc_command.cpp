// `qiro rpc`: the headless JSON-RPC mode, the same contract as `qiro-config --rpc`.
#include <spdlog/spdlog.h>

#include "cli/commands.hpp"
#include "cli/interruption.hpp"
#include "run/run_headless.hpp"

namespace qiro::cli {

void add_rpc_command(CLI::App& app, Context& context) {
  auto* command = app.add_subcommand(
      "rpc", "Serve the bridge's operations as JSON-RPC 2.0 on standard input and output");
  command->footer(
      "One JSON object per line in both directions; log text goes to standard error. The\n"
      "process ends when standard input ends. See docs/headless-rpc.md.\n"
      "Examples:\n"
      "  qiro rpc\n"
      "  echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"get_app_info\"}' | qiro rpc");
  on_command(*command, context, [](Context& c) {
    // The log of a serving process, as qiro-config --rpc writes it.
    if (!c.options.debug && !c.options.quiet) spdlog::set_level(spdlog::level::info);
    // A client's requests may be anywhere: Ctrl+C ends serving at once.
    const auto stop =
        Interruption::instance().on_cancel([] { Interruption::instance().end_now(); });
    return qiro::app::run_headless(qiro::app::WindowOptions{}, c.options.debug);
  });
}

}  // namespace qiro::cli
