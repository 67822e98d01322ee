// The commands that read: status (and, beside it, the other queries of a unit).
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.hpp"
#include "cli/exit_codes.hpp"

namespace qiro::cli {

namespace {

// One row of a unit table: its label and how the value is read from the bridge's object.
struct Row {
  const char* label;
  const char* key;
};

// The status rows a reader looks at first; --json gives every field.
const std::vector<Row> STATUS_ROWS{
    {"Model", "model"},
    {"Hostname", "hostname"},
    {"Firmware", "firmware_version"},
    {"Update required", "update_required"},
    {"Protocol", "proto_version_str"},
    {"IP address", "ip_address"},
    {"IP mode", "ip_mode_name"},
    {"Netmask", "netmask"},
    {"Gateway", "gateway"},
    {"DNS", "dns"},
    {"MAC", "ethernet_mac"},
    {"EUI-64", "eui64"},
    {"Bridge mode", "bridge_mode_name"},
    {"Role", "role_name"},
    {"Network state", "network_state_name"},
    {"Joined", "joined"},
    {"Channel", "channel"},
    {"PAN ID", "pan_id"},
    {"TX power (dBm)", "tx_power_dbm"},
    {"Boot reason", "boot_reason_name"},
    {"Recovery", "is_recovery"},
    {"Board", "board_name"},
    {"PCB revision", "pcb_revision_str"},
};

std::vector<Output::Field> fields_of(const Json& object, const std::vector<Row>& rows) {
  std::vector<Output::Field> fields;
  for (const Row& row : rows) {
    if (!object.contains(row.key)) continue;
    fields.emplace_back(row.label, cell_text(object[row.key]));
  }
  return fields;
}

int show_status(Context& context, const HostAddress& host) {
  auto session = context.open_session();
  const Json connected = session->connect(host);
  Output& out = context.output();
  if (out.json()) {
    out.document(Json{{"host", host.ip}, {"port", host.port}, {"status", connected["status"]}});
  } else {
    std::vector<Output::Field> fields{{"Unit", host.text()}};
    for (auto& field : fields_of(connected["status"], STATUS_ROWS)) fields.push_back(field);
    out.fields(fields);
  }
  return EXIT_SUCCESS_STATUS;
}

void add_status(CLI::App& app, Context& context) {
  auto* command = app.add_subcommand("status", "Show a unit's status");
  command->footer(
      "Examples:\n"
      "  qiro status 192.168.1.20\n"
      "  qiro status 192.168.1.20:16601 --json");
  auto host = std::make_shared<std::string>();
  add_host_argument(*command, *host);
  on_command(*command, context,
             [host](Context& c) { return show_status(c, parse_host_address(*host)); });
}

}  // namespace

void add_query_commands(CLI::App& app, Context& context) {
  add_status(app, context);
}

}  // namespace qiro::cli
