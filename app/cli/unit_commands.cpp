// Actions on units: `join`/`leave` (Zigbee network steering or leave on one or several units,
// each over a connection of its own), `restart` (each unit restarted and waited for until it
// answers again) and `factory-reset` (one unit, confirmed with --yes).
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"
#include "cli/exit_codes.hpp"
#include "cli/interruption.hpp"
#include "cli/page_call_wakeup.hpp"
#include "cli/progress.hpp"
#include "cli/unit_list.hpp"
#include "protocol_bridge/batch_update.hpp"

namespace qiro::cli {
namespace {

// Between two attempts to reach a unit that is restarting.
constexpr std::chrono::milliseconds COMEBACK_POLL{200};
// Each attempt's connect limit while a unit restarts.
constexpr double COMEBACK_CONNECT_TIMEOUT = 1.0;

// A restarted unit's uptime counts from its boot, which came after its acknowledgement; this
// covers the uptime's rounding to whole seconds.
constexpr double UPTIME_SLACK_SECONDS = 2.0;

double seconds_since(std::chrono::steady_clock::time_point then) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
}

// Seconds as a person writes them: 90, 1.5.
std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

Json unit_row(const HostAddress& unit) {
  return Json{{"unit", unit.text()},
              {"ip", unit.ip},
              {"port", unit.port},
              {"success", false},
              {"error", nullptr}};
}

// Prints the per-unit rows (a table, or the rows as one JSON array) and, for a single unit
// that failed, its numbered error on stderr; returns the exit status.
// Prints the rows as the result; the number of units that failed.
std::size_t print_units(Output& out, const Json& rows, const std::vector<std::string>& columns) {
  std::size_t failed = 0;
  for (const Json& row : rows) {
    if (row["success"] != true) ++failed;
  }
  if (out.json()) {
    out.document(rows);
  } else {
    std::vector<std::string> header{"UNIT", "RESULT"};
    for (const auto& c : columns) {
      std::string title = c;
      for (char& ch : title) ch = ch == '_' ? ' ' : static_cast<char>(std::toupper(ch));
      header.push_back(title);
    }
    header.push_back("ERROR");
    std::vector<std::vector<std::string>> cells;
    for (const Json& row : rows) {
      std::vector<std::string> line{row["unit"].get<std::string>(),
                                    row["success"] == true ? "ok" : "failed"};
      for (const auto& c : columns) line.push_back(cell_text(row.value(c, Json())));
      line.push_back(row["error"].is_string() ? row["error"].get<std::string>() : "");
      cells.push_back(std::move(line));
    }
    out.table(header, cells);
  }
  return failed;
}

int report_units(Output& out, const Json& rows, const std::vector<std::string>& columns) {
  const std::size_t failed = print_units(out, rows, columns);
  if (failed > 0 && rows.size() == 1) out.error(rows[0]["error"].get<std::string>());
  return units_exit_code(failed, rows.size());
}

// ---- join / leave ---------------------------------------------------------------------

int run_network_action(Context& context, const std::string& action,
                       const std::vector<HostAddress>& units) {
  Output& out = context.output();
  const auto session = context.open_session();
  const Json result =
      session->call("zigbee_network_action", Json::array({action, unit_targets(units)}));
  const auto results = result.find("results");
  if (results == result.end() || results->size() != units.size()) {
    // Refused as a whole: no unit was contacted.
    out.error(error_of(result));
    return EXIT_FAILED;
  }
  Json rows = Json::array();
  for (std::size_t i = 0; i < units.size(); ++i) {
    Json row = unit_row(units[i]);
    row["success"] = (*results)[i].value("success", false);
    if (row["success"] != true) row["error"] = error_of((*results)[i]);
    rows.push_back(std::move(row));
  }
  return report_units(out, rows, {});
}

void add_network_action(CLI::App& app, Context& context, const std::string& action,
                        const std::string& description, const std::string& footer) {
  auto hosts = std::make_shared<std::vector<std::string>>();
  CLI::App* cmd = app.add_subcommand(action, description);
  cmd->footer(footer);
  add_unit_list_argument(*cmd, *hosts);
  on_command(*cmd, context, [hosts, action](Context& c) {
    return run_network_action(c, action, parse_unit_list(*hosts));
  });
}

// ---- restart ---------------------------------------------------------------------------

struct RestartArgs {
  std::vector<std::string> hosts;
  double timeout = qiro::app::DEFAULT_BATCH_REBOOT_TIMEOUT;
};

// What the restart's progress shows: every unit's row, one of them being restarted.
struct RestartView {
  ProgressView& progress;
  std::vector<ProgressRow> rows;
  void show(std::size_t index, const std::string& stage, bool finished) {
    rows[index].stage = stage;
    rows[index].finished = finished;
    progress.show(rows);
  }
};

// Restarts one unit and waits until it answers again; fills the row. False after Ctrl+C.
bool restart_unit(Session& session, PageCallWakeup& wakeup, RestartView& view, std::size_t index,
                  const HostAddress& unit, double timeout, Json& row) {
  const auto show = [&](const std::string& stage, bool finished = false) {
    view.show(index, stage, finished);
  };
  const auto fail = [&](const Json& result) {
    row["error"] = error_of(result);
    session.call("disconnect_bridge");
    show("failed", true);
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(timeout));

  show("connecting");
  const Json connected = session.call("connect_bridge", Json::array({unit.ip, unit.port}));
  if (connected["success"] != true) return fail(connected);
  const Json accepted = session.call("restart");
  if (accepted["success"] != true) return fail(accepted);
  show("restarting");
  // The unit's acknowledgement ends the restart worker, which publishes the result.
  Json state = session.call("get_restart_status");
  while (state.value("in_progress", false)) {
    if (Interruption::instance().requested()) return false;
    wakeup.wait(COMEBACK_POLL);
    state = session.call("get_restart_status");
  }
  if (state["success"] != true) return fail(state);

  // Back once it accepts a connection again and reports its status, and has restarted: a
  // unit may take a moment to go down after it acknowledged, and until then it still
  // answers with the uptime it had.
  const auto acknowledged = std::chrono::steady_clock::now();
  std::optional<double> still_up;  // the uptime of a unit that answered without restarting
  show("waiting for it to come back");
  for (;;) {
    if (Interruption::instance().requested()) return false;
    const Json again =
        session.call("connect_bridge", Json::array({unit.ip, unit.port, COMEBACK_CONNECT_TIMEOUT}));
    if (again["success"] == true) {
      const double since = seconds_since(acknowledged);
      const Json& telemetry = again["telemetry"];
      if (telemetry.is_object() && telemetry["uptime_sec"].is_number() &&
          telemetry["uptime_sec"].get<double>() > since + UPTIME_SLACK_SECONDS) {
        still_up = telemetry["uptime_sec"].get<double>();
        session.call("disconnect_bridge");
      } else {
        const Json& status = again["status"];
        row["success"] = true;
        row["firmware_version"] = status.value("firmware_version", Json());
        row["boot_reason"] = status.value("boot_reason_name", Json());
        row["seconds"] = seconds_since(started);
        session.call("disconnect_bridge");
        show("back", true);
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      row["error"] = still_up ? unit.text() + " answers but did not restart within " +
                                    seconds_text(timeout) + " s (up for " +
                                    seconds_text(*still_up) + " s)"
                              : unit.text() + " did not come back within " + seconds_text(timeout) +
                                    " s of its restart";
      show("failed", true);
      return true;
    }
    if (Interruption::instance().wait_for(COMEBACK_POLL)) return false;
  }
}

int run_restart(Context& context, const RestartArgs& args, const std::vector<HostAddress>& units) {
  Output& out = context.output();
  const auto session = context.open_session();
  PageCallWakeup wakeup(session->window(), "onRestartComplete");
  const auto on_cancel = Interruption::instance().on_cancel(wakeup.waker());
  ProgressView progress(out);
  RestartView view{progress, {}};
  for (const HostAddress& unit : units) view.rows.push_back({unit.text(), "waiting"});
  Json rows = Json::array();
  for (const HostAddress& unit : units) {
    Json row = unit_row(unit);
    row["firmware_version"] = nullptr;
    row["boot_reason"] = nullptr;
    row["seconds"] = nullptr;
    rows.push_back(std::move(row));
  }
  const std::vector<std::string> columns{"firmware_version", "boot_reason"};
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (restart_unit(*session, wakeup, view, i, units[i], args.timeout, rows[i])) continue;
    // Ctrl+C: the table still tells which units came back, which one was left restarting
    // and which were never asked.
    progress.finish();
    rows[i]["error"] = "Interrupted while it was restarting: not waited for";
    for (std::size_t later = i + 1; later < units.size(); ++later) {
      rows[later]["error"] = "Not restarted: interrupted before its turn";
    }
    print_units(out, rows, columns);
    out.error("Interrupted: " + units[i].text() + " was restarting and was not waited for");
    return EXIT_INTERRUPTED;
  }
  progress.finish();
  return report_units(out, rows, columns);
}

// ---- factory reset ---------------------------------------------------------------------

int run_factory_reset(Context& context, const HostAddress& unit) {
  const auto session = context.open_session();
  Json row = unit_row(unit);
  const Json connected = session->call("connect_bridge", Json::array({unit.ip, unit.port}));
  if (connected["success"] != true) {
    row["error"] = error_of(connected);
  } else {
    const Json reset = session->call("reset_nvram");
    row["success"] = reset["success"] == true;
    if (row["success"] != true) row["error"] = error_of(reset);
    session->call("disconnect_bridge");
  }
  return report_units(context.output(), Json::array({row}), {});
}

}  // namespace

void add_unit_commands(CLI::App& app, Context& context) {
  add_network_action(app, context, "join", "Let units join a Zigbee network (network steering)",
                     "Examples:\n"
                     "  qiro join 192.168.1.40\n"
                     "  qiro join 192.168.1.40 192.168.1.41 192.168.1.42:6601 --json");
  add_network_action(app, context, "leave", "Make units leave their Zigbee network",
                     "Examples:\n"
                     "  qiro leave 192.168.1.40\n"
                     "  qiro leave 192.168.1.40 192.168.1.41 --json");

  auto restart = std::make_shared<RestartArgs>();
  CLI::App* r = app.add_subcommand("restart", "Restart units and wait until they answer again");
  r->footer(
      "The units restart one after another; each counts as restarted once it accepts a\n"
      "connection again and reports its status.\n\n"
      "Examples:\n"
      "  qiro restart 192.168.1.40\n"
      "  qiro restart 192.168.1.40 192.168.1.41 --timeout 120 --json");
  add_unit_list_argument(*r, restart->hosts);
  r->add_option("--timeout", restart->timeout, "Seconds each unit may take to come back (90)")
      ->check(CLI::Range(1.0, 3600.0));
  on_command(*r, context, [restart](Context& c) {
    return run_restart(c, *restart, parse_unit_list(restart->hosts));
  });

  auto reset_host = std::make_shared<std::string>();
  auto yes = std::make_shared<bool>(false);
  CLI::App* f =
      app.add_subcommand("factory-reset", "Erase a unit's stored configuration (factory defaults)");
  f->footer(
      "The unit loses its hostname, network, Zigbee and Master settings; --yes confirms it.\n\n"
      "Example:\n"
      "  qiro factory-reset 192.168.1.40 --yes");
  add_host_argument(*f, *reset_host);
  f->add_flag("--yes", *yes, "Confirm that the unit's stored configuration is to be erased");
  f->callback([&context, reset_host, yes] {
    if (!*yes) {
      throw CLI::ValidationError(
          "factory-reset erases the unit's stored configuration: add --yes to confirm");
    }
    context.choose(
        [reset_host](Context& c) { return run_factory_reset(c, parse_host_address(*reset_host)); });
  });
}

}  // namespace qiro::cli
