// `qiro backup HOST... FILE` and `qiro restore HOST FILE [--dry-run]`: a unit's stored
// configuration as one versioned document in a file (several units: one fleet document), and
// such a document compared with a unit or applied to it setting by setting, each read back.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"
#include "cli/exit_codes.hpp"
#include "cli/unit_list.hpp"
#include "platform/utf8_path.hpp"

namespace qiro::cli {
namespace {

namespace fs = std::filesystem;

// The two values a document's top-level "format" may carry for restore; read_document refuses
// every other one. A fleet document wraps unit documents, one under "document" in each usable
// entry of its "units" array.
constexpr const char* UNIT_FORMAT = "qiro-unit-config";
constexpr const char* FLEET_FORMAT = "qiro-fleet-config";
// A document is a few hundred bytes a unit; a fleet of a thousand units stays well below.
constexpr std::uintmax_t MAX_DOCUMENT_BYTES = 4 * 1024 * 1024;

// ---- backup ----------------------------------------------------------------------------

struct BackupArgs {
  // Filled as one list, since the parser cannot tell where the hosts end. The callback takes the
  // last operand as the file and the rest as hosts, so "A B fleet.json" gives the units A and B.
  std::vector<std::string> operands;  // HOST... FILE
  bool force = false;
};

// Writes the document next to its place first and renames it over, so that an existing
// file is replaced whole or not at all. Throws std::runtime_error naming the file.
void write_document(const fs::path& file, const Json& document) {
  // The temporary file sits in the target's own folder, so the rename stays within one file
  // system. For garage.json it is garage.json.part, and one left from before is truncated.
  fs::path temp = file;
  temp += ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << document.dump(2) << "\n";
    // Closing before the test flushes the buffer, so a full disk shows up in the stream state here
    // and not after the rename has replaced the old file.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      throw std::runtime_error("Could not write " + qiro::app::utf8_from_path(file));
    }
  }
  std::error_code ec;
  // The old file stays untouched until this step; if the rename fails, only the temporary file is
  // removed and the system's reason goes into the error.
  fs::rename(temp, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw std::runtime_error("Could not write " + qiro::app::utf8_from_path(file) + ": " +
                             ec.message());
  }
}

// Fetches the configuration of one unit over a direct connection, or of several through a single
// bridge call, then writes one file and reports a row per unit. With one unit a failure ends the
// command before anything is written; with several, a failed unit is counted and shown while the
// file is still written with what the bridge returned.
int run_backup(Context& context, const std::vector<HostAddress>& units, const fs::path& file) {
  Output& out = context.output();
  const auto session = context.open_session();
  Json document;
  std::size_t failed = 0;
  Json rows = Json::array();
  if (units.size() == 1) {
    session->connect(units[0]);
    const Json exported = session->call("export_unit_config");
    // The connection is dropped before the result is examined, so the failing path leaves no unit
    // connected either.
    session->call("disconnect_bridge");
    if (exported["success"] != true) {
      out.error(error_of(exported));
      return EXIT_FAILED;
    }
    document = exported["document"];
    rows.push_back({{"unit", units[0].text()}, {"success", true}, {"error", nullptr}});
  } else {
    Json targets = Json::array();
    for (const auto& u : units) targets.push_back({{"ip", u.ip}, {"port", u.port}});
    // The outer array is the call's argument list and holds one argument, the array of ip and port
    // objects.
    const Json exported = session->call("export_units_config", Json::array({targets}));
    if (exported["success"] != true) {
      out.error(error_of(exported));
      return EXIT_FAILED;
    }
    document = exported["document"];
    // Entries are matched to units by position, so the document's "units" must keep the order of
    // the targets sent. An entry without "success" counts as failed.
    for (std::size_t i = 0; i < units.size(); ++i) {
      const Json& entry = document["units"][i];
      const bool ok = entry.value("success", false);
      if (!ok) ++failed;
      rows.push_back({{"unit", units[i].text()},
                      {"success", ok},
                      {"error", ok ? Json(nullptr) : Json(error_of(entry))}});
    }
  }
  // A write error makes the whole command fail, even if every unit answered, and no rows are
  // shown, because nothing was saved.
  try {
    write_document(file, document);
  } catch (const std::exception& e) {
    out.error(e.what());
    return EXIT_FAILED;
  }
  if (out.json()) {
    out.document(Json{{"file", qiro::app::utf8_from_path(file)},
                      {"format", document["format"]},
                      {"units", rows}});
  } else {
    std::vector<std::string> header{"UNIT", "RESULT", "ERROR"};
    std::vector<std::vector<std::string>> cells;
    for (const Json& row : rows) {
      cells.push_back({row["unit"].get<std::string>(), row["success"] == true ? "saved" : "failed",
                       cell_text(row["error"])});
    }
    out.table(header, cells);
    out.note("Written to " + qiro::app::utf8_from_path(file));
  }
  // The number of failed units decides the status, so a fleet backup that saved only some of them
  // can be told apart by its caller.
  return units_exit_code(failed, units.size());
}

// ---- restore ---------------------------------------------------------------------------

struct RestoreArgs {
  std::string host;
  std::string file;
  bool dry_run = false;
  // Passed on only when settings are applied; a dry run merely notes that the models differ.
  bool other_model = false;
};

// Reads a configuration document before any unit is contacted: a unit document, or the
// unit's own entry of a fleet document. Throws CLI::ValidationError saying what is wrong with it.
Json read_document(const std::string& path, const HostAddress& unit) {
  const fs::path file = qiro::app::path_from_utf8(path);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    throw CLI::ValidationError("the document " + path + " does not exist");
  // On an error file_size returns the largest possible value, so a file whose size cannot be read
  // is refused here as well. The limit is checked before the content is loaded into memory.
  if (fs::file_size(file, ec) > MAX_DOCUMENT_BYTES || ec)
    throw CLI::ValidationError("the document " + path +
                               " is too large for a configuration document");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that could not be opened has its fail bit set without end of file, and is caught here.
  // An empty file passes this test and is refused below, because empty text does not parse as
  // JSON.
  if (!in && !in.eof()) throw CLI::ValidationError("cannot read the document " + path);
  Json document;
  try {
    document = Json::parse(text.str());
  } catch (const std::exception&) {
    throw CLI::ValidationError("the document " + path + " is not JSON");
  }
  // Asking a non-object for a member by name would throw, so an array or a bare number gets a null
  // format and ends in the "missing" message below.
  const Json format = document.is_object() ? document.value("format", Json()) : Json();
  if (format == FLEET_FORMAT) {
    // Both address and port must match, and an entry whose backup failed is passed over. If a unit
    // is listed twice, its first usable entry is taken.
    for (const Json& entry : document.value("units", Json::array())) {
      if (entry.is_object() && entry.value("ip", "") == unit.ip &&
          entry.value("port", 0) == unit.port && entry.value("success", false) &&
          entry.contains("document")) {
        return entry["document"];
      }
    }
    throw CLI::ValidationError("the fleet document " + path + " holds no configuration of " +
                               unit.text());
  }
  if (format != UNIT_FORMAT) {
    throw CLI::ValidationError("the document " + path + " is not a unit configuration (format " +
                               (format.is_null() ? std::string("missing") : format.dump()) +
                               ", expected \"" + UNIT_FORMAT + "\")");
  }
  return document;
}

// Sends the document to the unit, to be compared in a dry run or applied otherwise, and shows the
// rows that come back. Rows and failure are handled separately: a restore that stopped or failed
// partway still lists what happened to each setting before the error is printed and the failing
// status returned.
int run_restore(Context& context, const RestoreArgs& args, const Json& document) {
  Output& out = context.output();
  const HostAddress unit = parse_host_address(args.host);
  const auto session = context.open_session();
  session->connect(unit);
  const Json result =
      args.dry_run ? session->call("import_unit_config", Json::array({document}))
                   : session->call("apply_unit_config", Json::array({document, args.other_model}));
  session->call("disconnect_bridge");

  // A result without its list has failed before any setting was looked at; no table or JSON
  // document is shown then, only the error at the end.
  const bool has_rows = result.contains(args.dry_run ? "differences" : "results");
  if (out.json()) {
    if (has_rows) {
      // A copy, because the unit's address and the dry-run flag are added to what the bridge
      // returned.
      Json doc = result;
      doc["unit"] = unit.text();
      doc["dry_run"] = args.dry_run;
      out.document(doc);
    }
  } else if (args.dry_run && has_rows) {
    std::vector<std::string> header{"SETTING", "UNIT NOW", "DOCUMENT"};
    std::vector<std::vector<std::string>> rows;
    for (const Json& d : result["differences"]) {
      rows.push_back(
          {d["setting"].get<std::string>(), cell_text(d["current"]), cell_text(d["document"])});
    }
    out.table(header, rows);
    out.note(result["differences"].empty() ? "The unit matches the document; nothing to change."
                                           : "Dry run: nothing was changed.");
    if (result.value("other_model", false)) {
      out.note("The document was made for a " + result["document_model"].get<std::string>() +
               ", this unit is a " + result["unit_model"].get<std::string>() +
               " (--other-model applies it anyway).");
    }
  } else if (has_rows) {
    std::vector<std::string> header{"SETTING", "DOCUMENT", "READ BACK", "RESULT"};
    std::vector<std::vector<std::string>> rows;
    for (const Json& r : result["results"]) {
      // A row that succeeded but carries "confirmed": false is shown as unconfirmed; a row without
      // that member counts as confirmed. A failed row shows its error in place of the result.
      rows.push_back({r["setting"].get<std::string>(), cell_text(r["document"]),
                      cell_text(r.value("read_back", Json())),
                      r["success"] == true ? (r.value("confirmed", true) ? "ok" : "unconfirmed")
                                           : error_of(r)});
    }
    out.table(header, rows);
    if (result["results"].empty()) out.note("The unit matches the document; nothing changed.");
  }
  if (result["success"] != true) {
    out.error(error_of(result));
    return EXIT_FAILED;
  }
  return EXIT_SUCCESS_STATUS;
}

}  // namespace

void add_backup_commands(CLI::App& app, Context& context) {
  // The parser writes into this object through references, so the callback shares its ownership to
  // keep it alive until parsing and the command's work are done.
  auto backup = std::make_shared<BackupArgs>();
  CLI::App* b = app.add_subcommand("backup", "Save units' stored configuration to a file");
  b->footer(
      "With one HOST the file holds that unit's configuration document; with several, one\n"
      "fleet document with an entry per unit. An existing FILE is kept unless --force.\n\n"
      "Examples:\n"
      "  qiro backup 192.168.1.40 garage.json\n"
      "  qiro backup 192.168.1.40 192.168.1.41 fleet.json --force");
  b->add_option("HOST... FILE", backup->operands, "The units (IP or IP:PORT), then the file")
      ->required()
      ->expected(2, -1);
  b->add_flag("--force", backup->force, "Replace FILE if it exists");
  b->callback([&context, backup] {
    // At least two operands are required above, so the range is never negative and always leaves
    // one host or more.
    const std::vector<std::string> hosts(backup->operands.begin(), backup->operands.end() - 1);
    std::vector<HostAddress> units;
    try {
      units = parse_unit_list(hosts);
    } catch (const std::invalid_argument& e) {
      throw CLI::ValidationError(e.what());
    }
    const std::string& name = backup->operands.back();
    const fs::path file = qiro::app::path_from_utf8(name);
    std::error_code ec;
    // Checked while the command line is read, so an existing file is refused before any unit is
    // contacted.
    if (!backup->force && fs::exists(file, ec))
      throw CLI::ValidationError(name + " exists already (--force replaces it)");
    context.choose([units, file](Context& c) { return run_backup(c, units, file); });
  });

  auto restore = std::make_shared<RestoreArgs>();
  CLI::App* r = app.add_subcommand("restore", "Apply a configuration document to a unit");
  r->footer(
      "Each setting that differs is changed through its configuration command and read back;\n"
      "the IP settings come last. From a fleet document the unit gets its own entry.\n\n"
      "Examples:\n"
      "  qiro restore 192.168.1.40 garage.json --dry-run\n"
      "  qiro restore 192.168.1.40 garage.json");
  add_host_argument(*r, restore->host);
  r->add_option("FILE", restore->file, "The configuration document")->required();
  r->add_flag("--dry-run", restore->dry_run, "Show what would change and change nothing");
  r->add_flag("--other-model", restore->other_model,
              "Apply a document made for another model of unit");
  r->callback([&context, restore] {
    // The document is read and checked in the parse step and travels by value with the chosen
    // work, so a bad file stops the command before a session is opened and the file is not read
    // again.
    const Json document = read_document(restore->file, parse_host_address(restore->host));
    context.choose([restore, document](Context& c) { return run_restore(c, *restore, document); });
  });
}

}  // namespace qiro::cli
