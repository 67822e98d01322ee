// Configuration backup and restore through `qiro-config --rpc` against simulated units: a
// document exported from one unit and applied to another reads back the same, documents
// that cannot be applied are refused with the field named, another model needs the
// caller's confirmation, a setting the unit refuses is reported beside the ones that took,
// a unit in recovery is refused, and a fleet backup reads each unit over its own connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/support/app_process.hpp"
#include "integration/support/unit_sim.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Each test starts one app process in a fresh home, runs one or more simulated units beside it and
// speaks JSON-RPC to the process, mostly through `call`. The usual path is to export a document
// from one unit, connect to another or edit the document, then look at what `import_unit_config`
// and `apply_unit_config` answer. Import only compares, while apply writes and reads back.
// Requests that carry no address act on the unit connected last, so the order of `connect` and
// `exported` calls decides which unit a later step reads or changes.
class RpcConfigBackup : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so no test touches `app_` while it is still
  // empty.
  void SetUp() override {
    if (AppProcess::binary_path().empty()) GTEST_SKIP() << "QIRO_CONFIG_BIN is not set";
    app_.emplace(home_.path());
  }

  // Sends one request under the next id and unwraps its result. A JSON-RPC error answer fails the
  // test here and yields null; a refusal by the app is an ordinary result with `success` false, so
  // it passes through for the caller to check.
  Json call(const std::string& method, const Json& params = Json()) {
    const Json answer = app_->call(++id_, method, params, 15s);
    EXPECT_TRUE(answer.contains("result")) << answer.dump() << app_->stderr_text();
    return answer.value("result", Json());
  }
  // Moves the app to this unit. Tests call it while another unit is still connected, with no
  // disconnect in between. It returns void because ASSERT macros need that.
  void connect(const UnitSim& sim) {
    const Json connected = call("connect_bridge", Json::array({sim.host(), sim.mgmt_port()}));
    ASSERT_EQ(connected["success"], true) << connected.dump();
  }
  // Leaves the app connected to `sim`, which tests with a single unit rely on: they go on calling
  // without a `connect` of their own.
  Json exported(const UnitSim& sim) {
    connect(sim);
    Json result = call("export_unit_config");
    EXPECT_EQ(result["success"], true) << result.dump();
    return result["document"];
  }
  // Keeps the order of the list, so comparing the names also checks the order in which settings
  // are reported or applied.
  static std::vector<std::string> settings_of(const Json& list) {
    std::vector<std::string> names;
    for (const Json& entry : list) names.push_back(entry["setting"].get<std::string>());
    return names;
  }

  // Declared before `app_` and therefore destroyed after it: the process handle goes first, then
  // the directory the app was working in.
  TempDir home_;
  // Optional because the process may start only after SetUp has found the binary.
  std::optional<AppProcess> app_;
  // Last id used. The dialog test, which sends its requests by hand, takes its ids from here too,
  // so they stay unique within a process.
  int id_ = 0;
};

TEST_F(RpcConfigBackup, ARestoredUnitReadsBackTheSameConfiguration) {
  // The role, mode, master address and power are chosen to differ from what the target starts
  // with, so each of them has to show up as a difference below.
  UnitSim source({"--quiet", "--hostname", "hall-east", "--role", "ROUTER", "--mode", "CLIENT",
                  "--master-ip", "10.0.7.20", "--tx-power", "7"});
  UnitSim target({"--quiet", "--hostname", "spare-3"});

  Json document = exported(source);
  EXPECT_EQ(document["format"], "qiro-unit-config");
  EXPECT_EQ(document["format_version"], 1);
  EXPECT_EQ(document["unit"]["hostname"], "hall-east");
  for (const char* key : {"model", "mac", "board", "firmware_version"}) {
    EXPECT_TRUE(document["unit"][key].is_string()) << key;
  }
  EXPECT_TRUE(document["app_version"].is_string());
  EXPECT_EQ(document["created"].get<std::string>().size(), 20u);  // 2027-01-03T20:31:02Z
  // Equality of ordered_json objects includes member order, so this pins the sequence of the
  // fields as well as their values. ROUTER appears as role 1 and CLIENT as mode 1; unset addresses
  // are present as null, not left out.
  EXPECT_EQ(document["config"],
            Json::parse(R"({"hostname": "hall-east", "role": 1, "tx_power_dbm": 7, "mode": 1,
                            "master_ip": "10.0.7.20", "master_port": 6601,
                            "auto_discover": false, "ip_mode": "DHCP", "ip_address": null,
                            "ip_netmask": null, "ip_gateway": null, "ip_dns": null})"));
  // Static addressing as well, so that the IP settings are part of the restore.
  document["config"]["ip_mode"] = "STATIC";
  document["config"]["ip_address"] = "10.0.7.31";
  document["config"]["ip_netmask"] = "255.255.255.0";
  document["config"]["ip_gateway"] = "10.0.7.1";
  document["config"]["ip_dns"] = "10.0.7.1";

  connect(target);
  // Taken before the import, to show afterwards that comparing wrote nothing.
  const Json before = call("get_config");
  const Json differences = call("import_unit_config", Json::array({document}));
  ASSERT_EQ(differences["success"], true) << differences.dump();
  // Eleven of the twelve config fields: `master_port` is absent because both units have the same
  // one, and equal settings are not listed.
  EXPECT_EQ(settings_of(differences["differences"]),
            (std::vector<std::string>{"hostname", "role", "tx_power_dbm", "mode", "master_ip",
                                      "auto_discover", "ip_mode", "ip_address", "ip_netmask", "ip_gateway",
                                      "ip_dns"}));
  // `current` is the connected unit's value and `document` the one that a restore would write.
  EXPECT_EQ(differences["differences"][0],
            (Json{{"setting", "hostname"}, {"current", "spare-3"}, {"document", "hall-east"}}));
  EXPECT_EQ(differences["other_model"], false);
  EXPECT_EQ(call("get_config"), before) << "import changed the unit";

  const Json applied = call("apply_unit_config", Json::array({document}));
  ASSERT_EQ(applied["success"], true) << applied.dump();
  // Hostname and role first, the IP settings last; each one read back.
  EXPECT_EQ(settings_of(applied["results"]), settings_of(differences["differences"]));
  for (const Json& result : applied["results"]) {
    EXPECT_EQ(result["success"], true) << result.dump();
    EXPECT_EQ(result["read_back"], result["document"]) << result.dump();
  }

  // Only `config` can match: the `unit` part of a new export describes the target, not the source.
  const Json restored = call("export_unit_config")["document"];
  EXPECT_EQ(restored["config"], document["config"]);
  EXPECT_EQ(call("import_unit_config", Json::array({document}))["differences"], Json::array());
  // Apply handles just the settings that differ, so repeating it is a success with an empty result
  // list, not an error.
  EXPECT_EQ(call("apply_unit_config", Json::array({document})),
            (Json{{"success", true}, {"results", Json::array()}}));
}

TEST_F(RpcConfigBackup, DocumentsThatCannotBeAppliedAreRefusedNamingTheField) {
  UnitSim unit({"--quiet"});
  // The unit stays connected after the export, and the document equals its configuration. Each
  // case then spoils one field, so the error can come from that field alone.
  const Json good = exported(unit);
  struct Case {
    const char* name;
    const char* pointer;
    Json value;
    std::string error;
  };
  const std::string prefix = "[Error 221] Invalid configuration document: ";
  // The range cases sit at or beyond the limits: power 31 against a maximum of 30, role 2 against
  // 1, a hostname of 32 characters against 31.
  const Case cases[] = {
      {"newer version", "/format_version", 2,
       prefix + "format version 2 is not supported (this version reads 1)"},
      {"other format", "/format", "qiro-fleet-config",
       prefix + "'format' must be 'qiro-unit-config', not \"qiro-fleet-config\""},
      {"power as text", "/config/tx_power_dbm", "7", prefix + "'config.tx_power_dbm' must be an integer"},
      {"power out of range", "/config/tx_power_dbm", 31,
       prefix + "'config.tx_power_dbm' must be between -30 and 30"},
      {"role out of range", "/config/role", 2, prefix + "'config.role' must be between 0 and 1"},
      {"port out of range", "/config/master_port", 70000,
       prefix + "'config.master_port' must be between 1 and 65535"},
      {"long hostname", "/config/hostname", std::string(32, 'h'),
       prefix + "'config.hostname' exceeds the maximum length of 31 characters"},
      {"bad address", "/config/master_ip", "10.0.7.300",
       prefix + "'config.master_ip' is not an IPv4 address: 10.0.7.300"},
      {"unknown ip mode", "/config/ip_mode", "AUTO",
       prefix + "'config.ip_mode' must be 'DHCP' or 'STATIC', not 'AUTO'"},
      {"flag as number", "/config/auto_discover", 1,
       prefix + "'config.auto_discover' must be true or false"},
      {"missing config", "/config", nullptr, prefix + "'config' must be an object"},
  };
  const Json before = call("get_config");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = good;
    // The pointer replaces the value in place; for `/config` that swaps the whole object for null.
    document[Json::json_pointer(c.pointer)] = c.value;
    for (const char* method : {"import_unit_config", "apply_unit_config"}) {
      // Both methods must give the same answer, compared whole: a refused apply carries no
      // `results` list, since it stops before any setting is tried.
      EXPECT_EQ(call(method, Json::array({document})),
                (Json{{"success", false}, {"error", c.error}}))
          << method;
    }
  }
  // A wrong document type is reported inside the result, unlike wrongly typed parameters of other
  // methods, which get a JSON-RPC error; `call` would fail on the latter.
  EXPECT_EQ(call("import_unit_config", Json::array({"not a document"}))["error"],
            prefix + "the document is not a JSON object");
  // Covers all the refused applies at once: had one of the spoiled values been written, it would
  // show here.
  EXPECT_EQ(call("get_config"), before);
}

TEST_F(RpcConfigBackup, AnotherModelIsAppliedOnlyWhenTheCallerConfirms) {
  UnitSim source({"--quiet", "--model", "MG26", "--hostname", "from-mg26"});
  UnitSim target({"--quiet", "--model", "MG24"});
  const Json document = exported(source);
  connect(target);

  // For import a different model is information, not an error: the comparison succeeds and names
  // both models, leaving the decision to the caller.
  const Json compared = call("import_unit_config", Json::array({document}));
  EXPECT_EQ(compared["success"], true);
  EXPECT_EQ(compared["other_model"], true);
  EXPECT_NE(compared["document_model"], compared["unit_model"]);

  // Without `confirm_other_model` the flag counts as not given, and the refusal comes before any
  // write, as the unchanged hostname below shows.
  const Json refused = call("apply_unit_config", Json::array({document}));
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"], "[Error 222] The document was made for a " +
                                  compared["document_model"].get<std::string>() +
                                  ", this unit is a " +
                                  compared["unit_model"].get<std::string>() +
                                  "; confirm to apply it anyway");
  EXPECT_NE(call("get_config")["config"]["hostname"], "from-mg26");

  // Parameters by name here, where the other calls pass the document by position; the method takes
  // both forms.
  const Json confirmed =
      call("apply_unit_config", Json{{"document", document}, {"confirm_other_model", true}});
  EXPECT_EQ(confirmed["success"], true) << confirmed.dump();
  EXPECT_EQ(call("get_config")["config"]["hostname"], "from-mg26");
}

TEST_F(RpcConfigBackup, SettingsTheUnitRefusesAreReportedBesideTheOnesThatTook) {
  UnitSim source({"--quiet", "--hostname", "north-2", "--role", "ROUTER", "--tx-power", "3"});
  // The hostname command's refusal is in its acknowledgement; the role command's status is
  // not looked at, so only reading the role back shows that it did not take.
  UnitSim target({"--quiet", "--refuse", "hostname=INVALID_PARAM", "--refuse",
                  "set-role=INVALID_PARAM"});
  const Json document = exported(source);
  connect(target);

  // Three settings differ and two are refused. The power setting comes after both refusals and
  // still takes, so one failure does not end the restore.
  const Json applied = call("apply_unit_config", Json::array({document}));
  EXPECT_EQ(applied["success"], false);
  EXPECT_EQ(applied["error"], "[Error 224] Failed on 2 of 3 settings");
  ASSERT_EQ(settings_of(applied["results"]),
            (std::vector<std::string>{"hostname", "role", "tx_power_dbm"}));
  const Json& hostname = applied["results"][0];
  EXPECT_EQ(hostname["success"], false);
  // Compares only the beginning, leaving the status value that follows open.
  EXPECT_EQ(hostname["error"].get<std::string>().rfind(
                "[Error 215] Failed to set hostname: Set hostname rejected (status ", 0),
            0u)
      << hostname.dump();
  // The unit still reads 0 where the document has 1, and that mismatch is what turns the setting
  // into a failure.
  EXPECT_EQ(applied["results"][1],
            Json::parse(R"({"setting": "role", "document": 1, "success": false, "read_back": 0,
                            "error": "[Error 223] role read back as 0, not 1"})"));
  EXPECT_EQ(applied["results"][2],
            Json::parse(R"({"setting": "tx_power_dbm", "document": 3, "success": true,
                            "read_back": 3})"));
  // Only the refused settings still differ.
  EXPECT_EQ(settings_of(call("import_unit_config", Json::array({document}))["differences"]),
            (std::vector<std::string>{"hostname", "role"}));
}

TEST_F(RpcConfigBackup, AUnitInRecoveryIsNeitherExportedNorRestored) {
  UnitSim healthy({"--quiet"});
  UnitSim recovering({"--quiet", "--recovery", "role"});
  // A valid document from a healthy unit, so the refusals below can only be due to the state of
  // the connected unit.
  const Json document = exported(healthy);
  connect(recovering);
  const Json refusal =
      Json{{"success", false},
           {"error", "[Error 207] NVM3 configuration is not supported in Recovery Mode"}};
  EXPECT_EQ(call("export_unit_config"), refusal);
  EXPECT_EQ(call("import_unit_config", Json::array({document})), refusal);
  EXPECT_EQ(call("apply_unit_config", Json::array({document})), refusal);
  EXPECT_EQ(call("disconnect_bridge")["success"], true);
  // With no connection the answer changes from 207 to 101: the recovery refusal belonged to the
  // unit and does not outlast it.
  EXPECT_EQ(call("export_unit_config")["error"], "[Error 101] Not connected to a device");
}

TEST_F(RpcConfigBackup, AFleetBackupHoldsOneEntryPerUnit) {
  UnitSim first({"--quiet", "--hostname", "fleet-a"});
  UnitSim second({"--quiet", "--hostname", "fleet-b"});
  UnitSim recovering({"--quiet", "--recovery", "role"});
  connect(first);  // the connected unit is read over its connection, the others over their own
  const Json units = Json::array({Json{{"ip", first.host()}, {"port", first.mgmt_port()}},
                                  Json{{"ip", second.host()}, {"port", second.mgmt_port()}},
                                  Json{{"ip", recovering.host()}, {"port", recovering.mgmt_port()}}});
  // The outer array is the parameter list and `units` its single argument, itself an array.
  const Json result = call("export_units_config", Json::array({units}));
  // One unreadable unit does not fail the backup: `success` stays true and `failed` counts it.
  ASSERT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["failed"], 1);
  const Json& doc = result["document"];
  EXPECT_EQ(doc["format"], "qiro-fleet-config");
  // Entries follow the order of the request, and the failed unit keeps its place with an error
  // instead of a document.
  ASSERT_EQ(doc["units"].size(), 3u);
  EXPECT_EQ(doc["units"][0]["document"]["config"]["hostname"], "fleet-a");
  EXPECT_EQ(doc["units"][1]["document"]["config"]["hostname"], "fleet-b");
  EXPECT_EQ(doc["units"][1]["port"], second.mgmt_port());
  EXPECT_EQ(doc["units"][2]["success"], false);
  EXPECT_EQ(doc["units"][2]["error"],
            "[Error 207] NVM3 configuration is not supported in Recovery Mode");
  // The active connection is still the first unit's.
  EXPECT_EQ(call("get_status")["status"]["hostname"], "fleet-a");
}

TEST_F(RpcConfigBackup, ARestoreFileIsChosenInTheDialogAndRead) {
  const auto good = home_.path() / "hall-east-2027-01-03.json";
  const auto broken = home_.path() / "broken.json";
  // There is no `config` in this text, yet the chosen case expects the document back just as it
  // stands in the file.
  write_bytes(good, R"({"format": "qiro-unit-config", "format_version": 1})");
  write_bytes(broken, "{\"format\": ");
  struct Case {
    const char* name;
    Json answer;  // the result the client gives the dialog
    Json expected;  // the result, or the beginning of its error text
  };
  const Case cases[] = {
      {"chosen", Json::array({good.string()}),
       Json::parse(R"({"success": true, "file_name": "hall-east-2027-01-03.json",
                       "document": {"format": "qiro-unit-config", "format_version": 1}})")},
      {"missing", Json::array({(home_.path() / "gone.json").string()}),
       Json{{"success", false}, {"error", "[Error 225] Configuration file not found: gone.json"}}},
      {"cancelled", nullptr, Json{{"success", false}, {"cancelled", true}}},
      // The parser's own words follow the number and the prefix.
      {"not JSON", Json::array({broken.string()}),
       "[Error 221] Invalid configuration document: not JSON ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = ++id_;
    // Sent by hand because `call` would wait for the final answer, while the app is itself waiting
    // for the client to answer the dialog.
    app_->send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "select_config_file"}});
    auto dialog = app_->receive_matching(
        [](const Json& m) { return m.value("method", "") == "open_file_dialog"; }, 5s);
    ASSERT_TRUE(dialog) << app_->stderr_text();
    // The reply carries the id the app gave its own dialog request, not the id of the call that
    // caused it.
    app_->send(Json{{"jsonrpc", "2.0"}, {"id", (*dialog)["id"]}, {"result", c.answer}});
    // Requests from the app carry ids too, so a message counts as the response only if the id
    // matches and it has no method.
    auto response = app_->receive_matching(
        [&](const Json& m) { return m.value("id", Json()) == id && !m.contains("method"); }, 5s);
    ASSERT_TRUE(response) << app_->stderr_text();
    // An expected string is a prefix of the error text; anything else must equal the whole result.
    if (c.expected.is_string()) {
      EXPECT_EQ((*response)["result"]["error"].get<std::string>().rfind(c.expected, 0), 0u)
          << response->dump();
    } else {
      EXPECT_EQ((*response)["result"], c.expected);
    }
  }
}

}  // namespace
}  // namespace qiro::test
