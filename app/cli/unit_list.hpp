// The units a command over several units acts on, and how their outcomes become the
// command's exit status: a unit list is checked whole (addresses, duplicates) before any
// unit is contacted, and the results are reported one row per unit.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/host_address.hpp"

namespace qiro::cli {

// Parses every HOST (IP or IP:PORT) in order. Throws std::invalid_argument naming the first
// text that is no unit address, or the first unit listed twice.
std::vector<HostAddress> parse_unit_list(const std::vector<std::string>& hosts);

// The HOST... arguments of a command over several units: at least one, each an address,
// none twice, checked while the command line is read.
CLI::Option* add_unit_list_argument(CLI::App& command, std::vector<std::string>& hosts);

// The bridge's unit list form: [{"ip", "port", "name"}], the name being the address as shown.
nlohmann::ordered_json unit_targets(const std::vector<HostAddress>& units);

// The exit status of a command over `total` units of which `failed` failed: success when
// none did; for one unit the failure of an operation; for several units "some failed", also
// when every one of them did, since the per-unit table says which.
int units_exit_code(std::size_t failed, std::size_t total);

// The numbered message of a bridge result that failed ("" when it has none).
std::string error_of(const nlohmann::ordered_json& result);

}  // namespace qiro::cli
