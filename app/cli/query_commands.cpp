// The commands that read: scan, saved, status, telemetry, logs, config.
#include <chrono>
#include <cmath>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.hpp"
#include "cli/exit_codes.hpp"
#include "cli/interruption.hpp"
#include "qiro/constants.hpp"
#include "qiro/scan_targets.hpp"

namespace qiro::cli {

namespace {

using namespace std::chrono_literals;

// One row of a unit table: its label and the key of the bridge's object it shows.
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

const std::vector<Row> TELEMETRY_ROWS{
    {"Uptime (s)", "uptime_sec"},
    {"CPU total (%)", "cpu_total_percent"},
    {"CPU idle (%)", "cpu_idle_percent"},
    {"RAM in use (%)", "ram_in_use_percent"},
    {"Heap free", "heap_free"},
    {"Heap lowest free", "heap_min_free"},
    {"Packets received", "rx_packets"},
    {"Packets sent", "tx_packets"},
    {"Bytes received", "rx_bytes"},
    {"Packet errors", "err_packets"},
    {"Drops", "total_drops"},
    {"Connected peers", "connected_peers"},
    {"Peer LQI", "peer_lqi"},
    {"MCU temperature (C)", "mcu_temperature_c"},
};

const std::vector<Row> CONFIG_ROWS{
    {"Bridge mode", "bridge_mode_name"},
    {"Master IP", "target_ip"},
    {"Master port", "target_port"},
    {"Auto-discover", "auto_discover"},
    {"Role", "role_name"},
    {"TX power (dBm)", "tx_power_dbm"},
    {"Hostname", "hostname"},
    {"IP mode", "ip_mode_name"},
    {"Static IP", "static_ip"},
    {"Static netmask", "static_netmask"},
    {"Static gateway", "static_gateway"},
    {"Static DNS", "static_dns"},
    {"TLS", "tls_enabled"},
    {"Authentication", "auth_enabled"},
    {"Raw MAC", "rawmac_enabled"},
};

// Fractions shown to one decimal, as a reader wants percentages and temperatures.
std::string shown(const Json& value) {
  if (value.is_number_float()) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << value.get<double>();
    return text.str();
  }
  return cell_text(value);
}

void show_fields(Output& out, const std::string& unit, const Json& object,
                 const std::vector<Row>& rows) {
  std::vector<Output::Field> fields{{"Unit", unit}};
  for (const Row& row : rows) {
    if (object.contains(row.key)) fields.emplace_back(row.label, shown(object[row.key]));
  }
  out.fields(fields);
}

Json unit_document(const HostAddress& host, const char* key, const Json& value) {
  return Json{{"host", host.ip}, {"port", host.port}, {key, value}};
}

// A unit's object: the whole of it under `key` with --json, else the chosen rows.
int show_unit_object(Output& out, const HostAddress& host, const char* key, const Json& object,
                     const std::vector<Row>& rows) {
  if (out.json()) {
    out.document(unit_document(host, key, object));
  } else {
    show_fields(out, host.text(), object, rows);
  }
  return EXIT_SUCCESS_STATUS;
}

// ---- scan ----

struct ScanArguments {
  double timeout = 4.0;
  std::vector<std::string> targets;
};

int scan(Context& context, const ScanArguments& args) {
  Output& out = context.output();
  auto session = context.open_session();
  // A scan changes nothing: Ctrl+C ends it at once.
  const auto stop = Interruption::instance().on_cancel([] { Interruption::instance().end_now(); });
  out.note("Scanning for " + shown(Json(args.timeout)) + " s...");
  const Json found =
      args.targets.empty()
          ? session->call("discover_devices", Json::array({args.timeout}))
          : session->call("discover_targets", Json::array({args.targets, args.timeout}));
  if (out.json()) {
    out.document(Json{{"units", found}});
    return EXIT_SUCCESS_STATUS;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& unit : found) {
    rows.push_back(
        {cell_text(unit.value("ip", Json())), cell_text(unit.value("hostname", Json())),
         cell_text(unit.value("model", Json())), cell_text(unit.value("fw_version", Json())),
         cell_text(unit.value("bridge_mode_name", Json())),
         cell_text(unit.value("role_name", Json())), cell_text(unit.value("mac", Json()))});
  }
  out.table({"IP", "HOSTNAME", "MODEL", "FIRMWARE", "MODE", "ROLE", "MAC"}, rows);
  out.note(std::to_string(found.size()) + (found.size() == 1 ? " unit found" : " units found"));
  return EXIT_SUCCESS_STATUS;
}

void add_scan(CLI::App& app, Context& context) {
  auto* command = app.add_subcommand("scan",
                                     "Find units: a broadcast on the local networks, "
                                     "or unicast probes to --targets");
  command->footer(
      "Examples:\n"
      "  qiro scan\n"
      "  qiro scan --timeout 2 --json\n"
      "  qiro scan --targets 10.0.2.0/24,10.0.3.10-10.0.3.90");
  auto args = std::make_shared<ScanArguments>();
  command->add_option("--timeout", args->timeout, "How long to listen for answers (seconds)")
      ->type_name("S")
      ->check(CLI::Range(0.1, 60.0))
      ->capture_default_str();
  const CLI::Validator scan_target(
      [](const std::string& value) -> std::string {
        try {
          qiro::expand_scan_targets({value});
          return {};
        } catch (const std::exception& e) {
          return e.what();
        }
      },
      "TARGET", "scan target");
  command
      ->add_option("--targets", args->targets,
                   "Addresses, ranges (A-B) and blocks (A/N) to probe, separated by commas")
      ->type_name("LIST")
      ->delimiter(',')
      ->check(scan_target);
  on_command(*command, context, [args](Context& c) {
    // Together the targets must stay within one scan's bound as well.
    if (!args->targets.empty()) {
      try {
        qiro::expand_scan_targets(args->targets);
      } catch (const std::exception& e) {
        throw UsageError(std::string("--targets: ") + e.what());
      }
    }
    return scan(c, *args);
  });
}

// ---- saved ----

int show_saved(Context& context) {
  Output& out = context.output();
  const Json devices = context.open_session()->run("get_saved_devices")["devices"];
  if (out.json()) {
    out.document(Json{{"units", devices}});
    return EXIT_SUCCESS_STATUS;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& unit : devices) {
    HostAddress host{unit.value("ip", ""),
                     static_cast<std::uint16_t>(unit.value("port", int{qiro::DEFAULT_MGMT_PORT}))};
    rows.push_back({host.text(), cell_text(unit.value("hostname", Json())),
                    cell_text(unit.value("model", Json())),
                    cell_text(unit.value("fw_version", Json())),
                    cell_text(unit.value("mode", Json())), cell_text(unit.value("mac", Json()))});
  }
  out.table({"HOST", "HOSTNAME", "MODEL", "FIRMWARE", "MODE", "MAC"}, rows);
  return EXIT_SUCCESS_STATUS;
}

void add_saved(CLI::App& app, Context& context) {
  auto* command = app.add_subcommand("saved", "List the saved units (the window's list)");
  command->footer(
      "Examples:\n"
      "  qiro saved\n"
      "  qiro saved --json");
  on_command(*command, context, [](Context& c) { return show_saved(c); });
}

// ---- status ----

int show_status(Context& context, const HostAddress& host) {
  auto session = context.open_session();
  const Json connected = session->connect(host);
  return show_unit_object(context.output(), host, "status", connected["status"], STATUS_ROWS);
}

void add_status(CLI::App& app, Context& context) {
  add_unit_command(app, context, "status", "Show a unit's status",
                   "Examples:\n"
                   "  qiro status 192.168.1.20\n"
                   "  qiro status 192.168.1.20:16601 --json",
                   show_status);
}

// ---- telemetry ----

int show_telemetry(Context& context, const HostAddress& host, std::optional<double> watch) {
  auto session = context.open_session();
  session->connect(host);
  Output& out = context.output();
  if (!watch) {
    const Json telemetry = session->run("get_telemetry")["telemetry"];
    return show_unit_object(out, host, "telemetry", telemetry, TELEMETRY_ROWS);
  }
  // One sample per period until Ctrl+C; a failed read ends the watch with its error.
  const auto period = std::chrono::milliseconds(std::llround(*watch * 1000));
  if (!out.json())
    out.table({"UPTIME", "CPU%", "RAM%", "HEAP FREE", "RX", "TX", "DROPS", "TEMP"}, {});
  do {
    const Json telemetry = session->run("get_telemetry")["telemetry"];
    if (out.json()) {
      out.json_line(unit_document(host, "telemetry", telemetry));
    } else {
      std::ostringstream row;
      for (const char* key : {"uptime_sec", "cpu_total_percent", "ram_in_use_percent", "heap_free",
                              "rx_packets", "tx_packets", "total_drops", "mcu_temperature_c"}) {
        row << std::left << std::setw(10) << shown(telemetry.value(key, Json()));
      }
      out.line(row.str());
    }
  } while (!Interruption::instance().wait_for(period));
  return EXIT_INTERRUPTED;
}

void add_telemetry(CLI::App& app, Context& context) {
  auto watch = std::make_shared<std::optional<double>>();
  auto* command = add_unit_command(
      app, context, "telemetry", "Show a unit's counters and load",
      "Examples:\n"
      "  qiro telemetry 192.168.1.20\n"
      "  qiro telemetry 192.168.1.20 --watch 5 --json   (one JSON line per sample; Ctrl+C ends)",
      [watch](Context& c, const HostAddress& host) { return show_telemetry(c, host, *watch); });
  command->add_option("--watch", *watch, "Read again every SECONDS until Ctrl+C")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.5, 86400.0));
}

// ---- logs ----

// How often a followed connection is checked for life while no line arrives.
constexpr auto FOLLOW_CHECK = 5s;

void write_log_line(Output& out, const Json& entry) {
  if (out.json()) {
    out.json_line(entry);
  } else {
    out.line(entry.value("text", ""));
  }
}

int show_logs(Context& context, const HostAddress& host, bool follow) {
  Output& out = context.output();
  auto session = context.open_session();
  if (follow) {
    // Listening starts before connecting, so no line of the connection is missed; the
    // history read below holds only what came before.
    session->window().listen([&out](const qiro::app::PageCall& call) {
      if (call.function == "onLogMessage" && call.argument) write_log_line(out, *call.argument);
    });
  }
  session->connect(host);
  if (!follow) {
    // (Held in a variable: a range over a member of the temporary answer would outlive it.)
    const Json history = session->run("get_logs");
    for (const Json& text : history["logs"]) {
      write_log_line(out, Json{{"text", text}});
    }
    return EXIT_SUCCESS_STATUS;
  }
  out.note("Following the log of " + host.text() + " (Ctrl+C ends)");
  while (!Interruption::instance().wait_for(FOLLOW_CHECK)) {
    // A unit that went away ends the command with the bridge's error.
    session->run("get_status");
  }
  session->window().listen(nullptr);
  return EXIT_INTERRUPTED;
}

void add_logs(CLI::App& app, Context& context) {
  auto follow = std::make_shared<bool>(false);
  auto* command = add_unit_command(
      app, context, "logs", "Show the log lines a unit sends",
      "Without --follow: the lines the unit sent while the connection was made.\n"
      "Examples:\n"
      "  qiro logs 192.168.1.20 --follow\n"
      "  qiro logs 192.168.1.20 --follow --json   (one JSON line per log line; Ctrl+C ends)",
      [follow](Context& c, const HostAddress& host) { return show_logs(c, host, *follow); });
  command->add_flag("-f,--follow", *follow, "Keep showing new lines until Ctrl+C");
}

// ---- config ----

int show_config(Context& context, const HostAddress& host) {
  auto session = context.open_session();
  session->connect(host);
  const Json config = session->run("get_config")["config"];
  return show_unit_object(context.output(), host, "config", config, CONFIG_ROWS);
}

void add_config(CLI::App& app, Context& context) {
  add_unit_command(app, context, "config", "Show a unit's stored configuration",
                   "Examples:\n"
                   "  qiro config 192.168.1.20\n"
                   "  qiro config 192.168.1.20 --json",
                   show_config);
}

}  // namespace

void add_query_commands(CLI::App& app, Context& context) {
  add_scan(app, context);
  add_saved(app, context);
  add_status(app, context);
  add_telemetry(app, context);
  add_logs(app, context);
  add_config(app, context);
}

}  // namespace qiro::cli
