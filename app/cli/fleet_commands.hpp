// The command groups over several units and long work: join, leave, restart, factory-reset
// (unit_commands.cpp), update (update_command.cpp), backup and restore (backup_commands.cpp).
#pragma once

#include <CLI/CLI.hpp>

#include "cli/context.hpp"

namespace qiro::cli {

void add_unit_commands(CLI::App& app, Context& context);
void add_update_command(CLI::App& app, Context& context);
void add_backup_commands(CLI::App& app, Context& context);

inline void add_fleet_commands(CLI::App& app, Context& context) {
  add_unit_commands(app, context);
  add_update_command(app, context);
  add_backup_commands(app, context);
}

}  // namespace qiro::cli
