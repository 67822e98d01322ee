/*
 * Builds the parts that commands share: a checked HOST argument, and a callback that only records
 * work in the context. A unit command joins the two, and its address text is parsed once as a
 * check and again when the work runs.
 */
#include <memory>
#include <stdexcept>

#include "cli/commands.hpp"

namespace qiro::cli {

CLI::Option* add_host_argument(CLI::App& command, std::string& text) {
  // For the parser an empty string means the value is valid; other text is the error shown.
  const CLI::Validator host_address(
      [](const std::string& value) -> std::string {
        try {
          parse_host_address(value);
          return {};
        } catch (const std::invalid_argument& e) {
          return e.what();
        }
      },
      "IP[:PORT]", "host address");
  return command.add_option("HOST", text, "The unit's address, IP or IP:PORT")
      ->required()
      ->check(host_address);
}

void on_command(CLI::App& command, Context& context, Context::Action work) {
  command.callback([&context, work = std::move(work)] { context.choose(work); });
}

CLI::App* add_unit_command(CLI::App& app, Context& context, const std::string& name,
                           const std::string& description, const std::string& help_footer,
                           UnitWork work) {
  auto* command = app.add_subcommand(name, description);
  command->footer(help_footer);
  // Shared with the work below, because the parser fills this string after the function has
  // returned.
  auto host = std::make_shared<std::string>();
  add_host_argument(*command, *host);
  on_command(*command, context, [host, work = std::move(work)](Context& c) {
    return work(c, parse_host_address(*host));
  });
  return command;
}

}  // namespace qiro::cli
