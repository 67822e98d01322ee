// `qiro update HOST... (--file IMAGE | --channel CHANNEL)`: one firmware batch over the units,
// each unit over a connection of its own and proven after its reboot (it answers again, runs
// the image's version and tells why it booted). Progress per unit while it runs; Ctrl+C stops
// the running transfers, and those units keep their firmware.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"
#include "cli/exit_codes.hpp"
#include "cli/interruption.hpp"
#include "cli/page_call_wakeup.hpp"
#include "cli/progress.hpp"
#include "cli/unit_list.hpp"
#include "platform/utf8_path.hpp"
#include "protocol_bridge/batch_update.hpp"
#include "qiro/client.hpp"

namespace qiro::cli {
namespace {

namespace fs = std::filesystem;

// Larger than any image a unit takes; a bigger file is no firmware image.
constexpr std::uintmax_t MAX_IMAGE_BYTES = 64 * 1024 * 1024;
// How often the batch is looked at when no progress notification woke the command first.
constexpr std::chrono::milliseconds BATCH_POLL{200};

struct UpdateArgs {
  std::vector<std::string> hosts;
  std::string file;
  std::string channel;
  std::string expect_version;
  bool only_needed = false;
  int parallel = qiro::app::DEFAULT_BATCH_PARALLEL;
  double reboot_timeout = qiro::app::DEFAULT_BATCH_REBOOT_TIMEOUT;
};

// A local image must be there, readable and a GBL image before any unit is contacted.
void check_image(const std::string& path) {
  const fs::path file = qiro::app::path_from_utf8(path);
  std::error_code ec;
  if (!fs::exists(file, ec)) throw CLI::ValidationError("the image " + path + " does not exist");
  if (!fs::is_regular_file(file, ec))
    throw CLI::ValidationError("the image " + path + " is not a file");
  const auto size = fs::file_size(file, ec);
  if (ec) throw CLI::ValidationError("cannot read the image " + path + ": " + ec.message());
  if (size > MAX_IMAGE_BYTES) throw CLI::ValidationError("the image " + path + " is too large");
  std::ifstream in(file, std::ios::binary);
  std::string data(static_cast<std::size_t>(size), '\0');
  if (!in.read(data.data(), static_cast<std::streamsize>(data.size())))
    throw CLI::ValidationError("cannot read the image " + path);
  if (qiro::inspect_gbl_image(data).kind != qiro::GblImageInfo::Kind::gbl)
    throw CLI::ValidationError("the image " + path + " is not a GBL firmware image");
}

// What the progress view shows of one unit of a batch snapshot.
ProgressRow progress_row(const Json& unit) {
  ProgressRow row;
  row.unit = unit["name"].get<std::string>();
  const std::string state = unit["state"].get<std::string>();
  row.finished = state != "pending" && state != "running";
  row.stage = state == "running" ? unit["stage"].get<std::string>() : state;
  if (unit["stage"] == "transferring") {
    row.bytes_done = unit["bytes_written"].get<std::uint64_t>();
    row.bytes_total = unit["total_size"].get<std::uint64_t>();
  }
  return row;
}

std::vector<ProgressRow> progress_rows(const Json& batch) {
  std::vector<ProgressRow> rows;
  for (const Json& unit : batch["units"]) rows.push_back(progress_row(unit));
  return rows;
}

// The per-unit result table of a finished batch: how each unit ended and its proof.
void print_result_table(Output& out, const Json& batch) {
  const std::vector<std::string> header{"UNIT",  "RESULT",      "BEFORE",
                                        "AFTER", "BOOT REASON", "DETAIL"};
  std::vector<std::vector<std::string>> rows;
  for (const Json& unit : batch["units"]) {
    const Json& detail = unit["error"].is_string() ? unit["error"] : unit["reason"];
    rows.push_back({unit["name"].get<std::string>(), unit["state"].get<std::string>(),
                    cell_text(unit["version_before"]), cell_text(unit["version_after"]),
                    cell_text(unit["boot_reason"]), cell_text(detail)});
  }
  out.table(header, rows);
}

int run_update(Context& context, const UpdateArgs& args, const std::vector<HostAddress>& units) {
  Json source;
  if (!args.file.empty()) {
    source = {{"type", "local"}, {"file_path", args.file}};
    if (!args.expect_version.empty()) source["version"] = args.expect_version;
  } else {
    source = {{"type", "online"}, {"channel", args.channel}};
  }
  const Json options{{"only_needed", args.only_needed},
                     {"parallel", args.parallel},
                     {"reboot_timeout", args.reboot_timeout}};

  Output& out = context.output();
  const auto session = context.open_session();
  PageCallWakeup wakeup(session->window(), "onBatchProgress");
  const auto on_cancel = Interruption::instance().on_cancel(wakeup.waker());
  const Json started =
      session->call("start_batch_update", Json::array({unit_targets(units), source, options}));
  if (started["success"] != true) {
    out.error(error_of(started));
    return EXIT_FAILED;
  }

  ProgressView progress(out);
  bool cancelled = false;
  Json batch = started["batch"];
  for (;;) {
    if (Interruption::instance().requested() && !cancelled) {
      // The transfers under way stop where they are, those units keep their firmware, and
      // no further unit starts; the batch then ends by itself.
      session->call("cancel_batch_update", Json::array({true}));
      cancelled = true;
      // A unit whose image is in already boots into it whatever happens here: its proof is
      // still waited for (up to --reboot-timeout), unless Ctrl+C comes once more.
      for (const Json& unit : batch["units"]) {
        if (unit["stage"] == "rebooting" || unit["stage"] == "verifying") {
          out.note(
              "Waiting for the units that are rebooting into their new firmware; Ctrl+C "
              "again stops waiting");
          progress.after_other_output();
          break;
        }
      }
    }
    batch = session->call("get_batch_update")["batch"];
    progress.show(progress_rows(batch));
    if (batch["running"] != true) break;
    wakeup.wait(BATCH_POLL);
  }
  progress.finish();

  if (out.json()) {
    out.document(batch);
  } else {
    print_result_table(out, batch);
  }
  if (cancelled) {
    out.error("Interrupted: no further unit was started and transfers under way were stopped");
    return EXIT_INTERRUPTED;
  }
  const std::size_t failed = batch["summary"]["failed"].get<std::size_t>() +
                             batch["summary"]["cancelled"].get<std::size_t>();
  if (failed > 0 && units.size() == 1) {
    const Json& unit = batch["units"][0];
    out.error(cell_text(unit["error"].is_string() ? unit["error"] : unit["reason"]));
  }
  return units_exit_code(failed, units.size());
}

}  // namespace

void add_update_command(CLI::App& app, Context& context) {
  auto args = std::make_shared<UpdateArgs>();
  CLI::App* cmd = app.add_subcommand("update", "Update the firmware of one or more units");
  cmd->footer(
      "Each unit is updated over a connection of its own and counts as updated only once it\n"
      "answers again after its reboot, runs the image's version and reports its boot reason.\n"
      "Ctrl+C stops the transfers under way; those units keep their firmware.\n\n"
      "Examples:\n"
      "  qiro update 192.168.1.40 --file unit-2.0.0.gbl --expect-version 2.0.0\n"
      "  qiro update 192.168.1.40 192.168.1.41:6601 --channel stable --only-needed --parallel 2\n"
      "  qiro update 192.168.1.40 192.168.1.41 --file unit.gbl --json > update.jsonl");
  add_unit_list_argument(*cmd, args->hosts);
  auto* file = cmd->add_option("--file", args->file, "A GBL image for every unit");
  auto* channel = cmd->add_option("--channel", args->channel,
                                  "The newest image of this release channel for each unit's model")
                      ->check(CLI::IsMember({"stable", "dev"}));
  file->excludes(channel);
  cmd->add_option("--expect-version", args->expect_version,
                  "With --file: the version the units must run afterwards (without it, any "
                  "version other than before)")
      ->needs(file);
  cmd->add_flag("--only-needed", args->only_needed,
                "Skip units that run the image's version or a newer one already");
  cmd->add_option("--parallel", args->parallel, "Units updated at once (1 to 4; 1)")
      ->check(CLI::Range(1, qiro::app::MAX_BATCH_PARALLEL));
  cmd->add_option("--reboot-timeout", args->reboot_timeout,
                  "Seconds each unit may take to come back after its reboot (90)")
      ->check(CLI::Range(1.0, 3600.0));
  cmd->callback([&context, args, file, channel] {
    if (file->count() == 0 && channel->count() == 0)
      throw CLI::ValidationError("update needs --file IMAGE or --channel stable|dev");
    if (!args->file.empty()) check_image(args->file);
    context.choose(
        [args](Context& c) { return run_update(c, *args, parse_unit_list(args->hosts)); });
  });
}

}  // namespace qiro::cli
