// The command groups of `qiro`: each adds its subcommands to the program's parser. A group
// lives in a file of its own (query_commands.cpp, ...); main.cpp calls each once.
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/context.hpp"
#include "cli/host_address.hpp"

namespace qiro::cli {

// scan, saved, status, telemetry, logs, config.
void add_query_commands(CLI::App& app, Context& context);
// set, net.
void add_config_commands(CLI::App& app, Context& context);
// rpc: the headless JSON-RPC mode.
void add_rpc_command(CLI::App& app, Context& context);

// ---- helpers the groups share ----

// A HOST argument ("IP" or "IP:PORT"), checked while the command line is read.
CLI::Option* add_host_argument(CLI::App& command, std::string& text);
// Makes `work` the program's work when `command` is given.
void on_command(CLI::App& command, Context& context, Context::Action work);

// A command on one unit, "NAME HOST [options]", with its description and the examples of
// its help; `work` gets the address. Options are added to the command returned.
using UnitWork = std::function<int(Context&, const HostAddress&)>;
CLI::App* add_unit_command(CLI::App& app, Context& context, const std::string& name,
                           const std::string& description, const std::string& help_footer,
                           UnitWork work);

}  // namespace qiro::cli
