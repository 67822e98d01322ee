// The command groups of `qiro`: each adds its subcommands to the program's parser. A group
// lives in a file of its own (query_commands.cpp, ...); main.cpp calls each once.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "cli/context.hpp"
#include "cli/host_address.hpp"

namespace qiro::cli {

// scan, saved, status, telemetry, logs, config.
void add_query_commands(CLI::App& app, Context& context);

// ---- helpers the groups share ----

// A HOST argument ("IP" or "IP:PORT"), checked while the command line is read.
CLI::Option* add_host_argument(CLI::App& command, std::string& text);
// Makes `work` the program's work when `command` is given.
void on_command(CLI::App& command, Context& context, Context::Action work);

}  // namespace qiro::cli
