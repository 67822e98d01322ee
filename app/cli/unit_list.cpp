#include "cli/unit_list.hpp"

#include <stdexcept>

#include "cli/exit_codes.hpp"

namespace qiro::cli {

std::vector<HostAddress> parse_unit_list(const std::vector<std::string>& hosts) {
  std::vector<HostAddress> units;
  for (const std::string& text : hosts) {
    HostAddress unit = parse_host_address(text);
    for (const HostAddress& earlier : units) {
      if (earlier == unit) throw std::invalid_argument("unit " + unit.text() + " listed twice");
    }
    units.push_back(std::move(unit));
  }
  return units;
}

CLI::Option* add_unit_list_argument(CLI::App& command, std::vector<std::string>& hosts) {
  CLI::Option* option =
      command.add_option("HOST", hosts, "The units' addresses, IP or IP:PORT")->required();
  command.parse_complete_callback([&hosts] {
    try {
      parse_unit_list(hosts);
    } catch (const std::invalid_argument& e) {
      throw CLI::ValidationError(e.what());
    }
  });
  return option;
}

nlohmann::ordered_json unit_targets(const std::vector<HostAddress>& units) {
  auto targets = nlohmann::ordered_json::array();
  for (const HostAddress& unit : units) {
    targets.push_back({{"ip", unit.ip}, {"port", unit.port}, {"name", unit.text()}});
  }
  return targets;
}

int units_exit_code(std::size_t failed, std::size_t total) {
  if (failed == 0) return EXIT_SUCCESS_STATUS;
  return total == 1 ? EXIT_FAILED : EXIT_SOME_FAILED;
}

std::string error_of(const nlohmann::ordered_json& result) {
  const auto it = result.find("error");
  return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace qiro::cli
