#include <stdexcept>

#include "cli/commands.hpp"

namespace qiro::cli {

CLI::Option* add_host_argument(CLI::App& command, std::string& text) {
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

}  // namespace qiro::cli
