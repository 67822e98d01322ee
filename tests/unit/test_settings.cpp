// The bridge's settings operations: the UI language and the saved units list, read from and
// written to a settings file in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "protocol_bridge/settings_file.hpp"
#include "unit/support/log_capture.hpp"
#include "unit/support/protocol_bridge_test_access.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using qiro::test::read_bytes;
using qiro::test::TempDir;
using qiro::test::write_bytes;
using Access = ProtocolBridgeTestAccess;

// A status as a unit reports it; mac is the raw 6 bytes (or empty for none).
qiro::models::BridgeStatus unit_status(const std::string& mac, const std::string& hostname = "",
                                       std::uint32_t ota_device_id = 0,
                                       const std::string& board_name = "") {
  // Goes through the protobuf message and from_proto, so a test passes the unit's own field values
  // and not a ready-made entry. The fixed fields show up again in the saved entry: version 1.2.3,
  // MODE_CLIENT as "REMOTE" and ROLE_ROUTER as "ROUTER".
  qiro::StatusResponse msg;
  msg.set_ethernet_mac(mac);
  msg.set_hostname(hostname);
  msg.set_firmware_version("1.2.3");
  msg.set_bridge_mode(qiro::MODE_CLIENT);
  msg.set_active_role(qiro::ROLE_ROUTER);
  msg.set_ota_device_id(ota_device_id);
  msg.set_board_name(board_name);
  return qiro::models::BridgeStatus::from_proto(msg);
}

// The explicit length 5 keeps the zero bytes; without it the string would end after \x02.
// mac_bytes(7) is the raw form of the address that mac_text(7) spells "02:00:00:00:00:07".
std::string mac_bytes(int last) {
  return std::string("\x02\x00\x00\x00\x00", 5) + char(last);
}
// Spells the MAC as the bridge saves it, in two-digit upper-case hex: 51 gives
// "02:00:00:00:00:33". Hand-written file entries use it so that they match a unit built with
// mac_bytes of the same number.
std::string mac_text(int last) {
  char text[20];
  std::snprintf(text, sizeof text, "02:00:00:00:00:%02X", last);
  return text;
}

// Whole seconds of the system clock, the same unit as "last_connected", so a test can bracket a
// stamp between two calls.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test gets its own temporary folder and a bridge working on a settings path inside it, so no
// file carries over between tests. The helpers go to the disk directly, which lets a test compare
// what the bridge answers with what it really stored.
class SettingsTest : public testing::Test {
 protected:
  // The fixture creates neither of the two folders, so a test can tell whether the bridge made
  // them.
  fs::path path() const { return dir_ / "config/QIRO-Config/settings.json"; }
  void write_file(const std::string& text) { write_bytes(path(), text); }
  std::string file_text() const { return read_bytes(path()); }
  Json file_json() const { return Json::parse(file_text()); }
  // The "ip" of every entry in the file, in order.
  std::vector<std::string> saved_ips() const {
    std::vector<std::string> ips;
    // Held in a named variable because looping straight over file_json()["saved_devices"] would
    // walk into a temporary already destroyed. The const lookup also needs the key to exist, so
    // call this only when the file has a list.
    const Json file = file_json();
    for (const Json& entry : file["saved_devices"]) ips.push_back(entry["ip"]);
    return ips;
  }
  void save(const Json& settings) { write_file(settings.dump(2)); }

  TempDir dir_;
  // Must stay below dir_: members are built in declaration order and path() reads dir_. On
  // destruction the bridge then goes first, while its folder still exists.
  ProtocolBridge bridge_{path()};
};

TEST_F(SettingsTest, WithoutAFileTheDefaultsApplyAndNothingIsCreated) {
  EXPECT_EQ(bridge_.get_ui_settings(), Json::parse(R"({"success": true, "language": "en"})"));
  EXPECT_EQ(bridge_.get_saved_devices(), Json::parse(R"({"success": true, "devices": []})"));
  EXPECT_EQ(bridge_.forget_device("10.1.1.1"), Json::parse(R"({"success": false,
                            "error": "[Error 504] 10.1.1.1 is not in the saved units list"})"));
  // Checks the folder and not just the file: neither the two reads nor the failed forget may leave
  // anything behind.
  EXPECT_FALSE(fs::exists(path().parent_path()));
}

TEST_F(SettingsTest, StoredLanguageIsUsedOnlyWhenItIsASupportedCode) {
  struct Case {
    const char* stored;  // the value of "language" in the file
    const char* shown;
  };
  // The values are raw JSON text pasted into the file, so they can also be an array, a number or
  // null. Codes are compared exactly: "EN" and "de " with a trailing blank both fall back to "en".
  for (const Case& c :
       {Case{R"("de")", "de"}, Case{R"("uk")", "uk"}, Case{R"("xx")", "en"}, Case{R"("EN")", "en"},
        Case{R"("de ")", "en"}, Case{R"(["de"])", "en"}, Case{"5", "en"}, Case{"null", "en"}}) {
    SCOPED_TRACE(c.stored);
    const std::string text = std::string("{\"language\": ") + c.stored + "}";
    write_file(text);
    EXPECT_EQ(bridge_.get_ui_settings(), (Json{{"success", true}, {"language", c.shown}}));
    // The fallback is for display only; a read leaves the unsupported value in the file as it was.
    EXPECT_EQ(file_text(), text);
  }
}

TEST_F(SettingsTest, UnreadableFilesAreLoggedNonObjectFilesAreNot) {
  struct Case {
    const char* text;
    const char* language;
    bool warned;
  };
  // Broken JSON gives the default and a warning, a valid array gives the default silently, and a
  // leading byte-order mark is skipped so that "de" is used.
  for (const Case& c : {Case{"{broken", "en", true}, Case{"[\"de\"]", "en", false},
                        Case{"\xEF\xBB\xBF{\"language\": \"de\"}", "de", false}}) {
    SCOPED_TRACE(c.text);
    write_file(c.text);
    // Created anew for each case, so the check for an empty log cannot trip over the warning of
    // the case before.
    qiro::test::LogCapture log;
    EXPECT_EQ(bridge_.get_ui_settings()["language"], c.language);
    if (c.warned) {
      // Compared only as far as the exception's name, because the rest of the message is the JSON
      // library's own wording.
      EXPECT_TRUE(log.text().starts_with("warning Ignoring unreadable settings " +
                                         path_text(path()) + ": [json.exception.parse_error"))
          << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

TEST_F(SettingsTest, SetLanguageRefusesUnsupportedCodesExactly) {
  for (const char* code : {"EN", "xx", "", "en-US"}) {
    // The refused code is quoted as given, so the empty one gives two quotes with nothing between
    // them.
    EXPECT_EQ(bridge_.set_language(code),
              (Json{{"success", false},
                    {"error", std::string("[Error 502] Unsupported UI language '") + code + "'"}}));
  }
  // The code is checked before anything is written, so four refusals leave no file.
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(SettingsTest, SetLanguageWritesTheFileAndKeepsUnknownKeysInPlace) {
  EXPECT_EQ(bridge_.set_language("fr"), Json::parse(R"({"success": true, "language": "fr"})"));
  EXPECT_EQ(file_text(), "{\n  \"language\": \"fr\"\n}");

  write_file(R"({"window": {"size": [1240, 840]}, "language": "de", "note": "\u010de\u0161tina"})");
  EXPECT_EQ(bridge_.set_language("cs")["success"], true);
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"window\": {\n"
            "    \"size\": [\n"
            "      1240,\n"
            "      840\n"
            "    ]\n"
            "  },\n"
            "  \"language\": \"cs\",\n"
            "  \"note\": \"\\u010de\\u0161tina\"\n"
            "}");
  EXPECT_EQ(bridge_.get_ui_settings()["language"], "cs");
}

TEST_F(SettingsTest, SetLanguageReplacesAnUnreadableFile) {
  // A file that cannot be parsed counts as empty settings, so the change starts from an empty
  // object and the new file holds the language alone.
  write_file("\xFF\xFE not json");
  EXPECT_EQ(bridge_.set_language("pl")["success"], true);
  EXPECT_EQ(file_text(), "{\n  \"language\": \"pl\"\n}");
}

TEST(SettingsWriteFailure, ReportedWithTheNumberedErrorAndThePreviousFileKept) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  write_bytes(path, R"({"language": "de", "saved_devices": [{"ip": "10.0.0.1"}]})");
  // With a folder at the temporary path each save fails before the real file is touched.
  fs::create_directories(settings_temp_path(path));  // the sibling cannot be written
  ProtocolBridge bridge(path);

  Json result = bridge.set_language("it");
  // Exactly "success" and "error": a failed change returns no language, and the forget below
  // returns no unit list.
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result["success"], false);
  EXPECT_TRUE(result["error"].get<std::string>().starts_with(
      "[Error 503] Failed to save UI settings: Cannot write '" + path_text(dir.path())));

  result = bridge.forget_device("10.0.0.1");
  ASSERT_EQ(result.size(), 2u);
  EXPECT_TRUE(result["error"].get<std::string>().starts_with(
      "[Error 505] Failed to save UI settings: Cannot write"));

  // A connection's save failure is only logged.
  qiro::test::LogCapture log;
  // Saving the unit is a side effect of connecting, so its failure must not reach the caller as an
  // exception.
  EXPECT_NO_THROW(Access::remember_device(bridge, "10.0.0.2", 6601, unit_status(mac_bytes(2))));
  EXPECT_TRUE(log.text().starts_with("warning Could not save unit 10.0.0.2 to " + path_text(path) +
                                     ": Cannot write '"))
      << log.text();
  // Byte for byte the starting text, after three failed changes.
  EXPECT_EQ(read_bytes(path), R"({"language": "de", "saved_devices": [{"ip": "10.0.0.1"}]})");
}

// Another instance (or another program) that holds the settings lock and never lets go:
// reads go ahead without it, changes fail with their numbered errors, nothing waits on.
TEST_F(SettingsTest, AHeldLockGivesUnlockedReadsAndFailedChanges) {
  const std::string stored =
      R"({"language": "de", "saved_devices": [{"ip": "10.0.0.1"}, {"ip": "10.0.0.2"}]})";
  write_file(stored);
  // Each of the three changes below waits this long for the lock before it gives up, so a short
  // wait keeps the test quick.
  Access::set_settings_lock_wait(bridge_, std::chrono::milliseconds(100));
  // Held until the end of the test, so no change below can get the lock.
  const FileLock holder(settings_lock_path(path()), std::chrono::seconds(1));

  EXPECT_EQ(bridge_.get_ui_settings(), Json({{"success", true}, {"language", "de"}}));
  EXPECT_EQ(bridge_.get_saved_devices()["devices"].size(), 2u);

  const std::string held = "Failed to save UI settings: '" + settings_lock_path(path()).string() +
                           "' is still held by another program";
  Json result = bridge_.set_language("fr");
  EXPECT_EQ(result["success"], false);
  EXPECT_TRUE(result["error"].get<std::string>().starts_with("[Error 503] " + held))
      << result.dump();
  result = bridge_.forget_device("10.0.0.1");
  EXPECT_TRUE(result["error"].get<std::string>().starts_with("[Error 505] " + held))
      << result.dump();
  qiro::test::LogCapture log;
  Access::remember_device(bridge_, "10.0.0.3", 6601, unit_status(mac_bytes(3)));
  EXPECT_NE(log.text().find("Could not save unit 10.0.0.3"), std::string::npos) << log.text();
  // None of the three changes may write without the lock, not even the one whose failure is only
  // logged.
  EXPECT_EQ(file_text(), stored);
}

TEST_F(SettingsTest, APlantedTemporarySymlinkIsRemovedNotWrittenThrough) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so on Windows the rest is compiled but not run.
  GTEST_SKIP() << "symbolic links need a privilege on Windows, and wine does not make them";
#endif
  const fs::path victim = dir_ / "victim.txt";
  write_bytes(victim, "precious");
  // Nothing has been saved yet, so the folder for the link has to be made here.
  fs::create_directories(path().parent_path());
  // Opening this path for writing in the ordinary way would follow the link and overwrite the
  // victim file.
  fs::create_symlink(victim, settings_temp_path(path()));

  EXPECT_EQ(bridge_.set_language("de")["success"], true);

  EXPECT_EQ(read_bytes(victim), "precious");
  // symlink_status does not follow links, so this also fails if the link itself had been moved
  // into place as settings.json.
  EXPECT_EQ(fs::symlink_status(path()).type(), fs::file_type::regular);
  EXPECT_EQ(file_json()["language"], "de");
  // Looks at the link and not its target, so a dangling link left behind would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(settings_temp_path(path()))));
}

TEST_F(SettingsTest, AStaleTemporaryFileIsReplaced) {
  // Far longer than the 22 bytes of the new text: writing over it without truncating would leave a
  // tail of x in the settings.
  write_bytes(settings_temp_path(path()), std::string(100'000, 'x'));
  EXPECT_EQ(bridge_.set_language("fr")["success"], true);
  EXPECT_EQ(file_text(), "{\n  \"language\": \"fr\"\n}");
}

TEST_F(SettingsTest, ArgumentsThatAreNotTextGetTheNumberedErrors) {
  const OperationTable& table = OperationTable::instance();
  // The table takes arguments as a positional array or, as in the next call, as an object of
  // names. A value that is not text appears in the error as its JSON text, 5 or null, and gives
  // the operation's own error number.
  EXPECT_EQ(table.call(bridge_, "set_language", Json::array({5})),
            (Json{{"success", false}, {"error", "[Error 502] Unsupported UI language '5'"}}));
  EXPECT_EQ(
      table.call(bridge_, "forget_device", Json{{"ip", nullptr}}),
      (Json{{"success", false}, {"error", "[Error 504] null is not in the saved units list"}}));
  EXPECT_EQ(table.call(bridge_, "set_language", Json::array({"sk"}))["language"], "sk");
}

TEST_F(SettingsTest, RememberedUnitEntryHoldsTheStatusValuesInOrder) {
  const std::int64_t before = now_seconds();
  // The device id 90 is what yields the model "QIRO Mg24" expected below.
  Access::remember_device(bridge_, "unit-7.local", 16601, unit_status(mac_bytes(7), "Garage", 90));
  const Json saved = bridge_.get_saved_devices();
  ASSERT_EQ(saved["devices"].size(), 1u);
  Json entry = saved["devices"][0];
  const std::int64_t stamp = entry["last_connected"];
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, now_seconds());
  // The stamp differs from run to run, so it is taken out before the fixed values are compared.
  // They are compared as dumped text so that the order of the keys counts as well.
  entry.erase("last_connected");
  EXPECT_EQ(entry.dump(), Json::parse(R"({"ip": "unit-7.local", "port": 16601,
      "hostname": "Garage", "model": "QIRO Mg24", "mac": "02:00:00:00:00:07",
      "fw_version": "1.2.3", "mode": "REMOTE", "role": "ROUTER", "is_pro": false})")
                              .dump());
  EXPECT_EQ(file_json()["saved_devices"][0].back(), stamp);  // last key of the entry

  // Model falls back to the board name, then to "Unknown".
  Access::remember_device(bridge_, "10.0.0.8", 6601,
                          unit_status(mac_bytes(8), "", 0, "Custom Board"));
  // No device id and no board name, which leaves nothing to name the model by.
  Access::remember_device(bridge_, "10.0.0.9", 6601, unit_status(mac_bytes(9)));
  const Json devices = bridge_.get_saved_devices()["devices"];
  EXPECT_EQ(devices[0]["model"], "Unknown");
  EXPECT_EQ(devices[1]["model"], "Custom Board");
}

TEST_F(SettingsTest, TheFiftyFirstUnitDropsTheLeastRecentlyConnected) {
  // Address and MAC both differ for each unit, since a repeat of either would replace an entry and
  // not add one. The loop may finish within a second, so equal "last_connected" stamps must not
  // upset the order.
  for (int i = 1; i <= 51; ++i) {
    Access::remember_device(bridge_, "10.0.0." + std::to_string(i), 6601,
                            unit_status(mac_bytes(i)));
  }
  const std::vector<std::string> ips = saved_ips();
  ASSERT_EQ(ips.size(), MAX_SAVED_DEVICES);
  EXPECT_EQ(ips.front(), "10.0.0.51");
  EXPECT_EQ(ips.back(), "10.0.0.2");

  // Reconnecting to a saved unit moves it to the front without losing another.
  Access::remember_device(bridge_, "10.0.0.20", 6601, unit_status(mac_bytes(20)));
  const std::vector<std::string> after = saved_ips();
  ASSERT_EQ(after.size(), MAX_SAVED_DEVICES);
  EXPECT_EQ(after[0], "10.0.0.20");
  EXPECT_EQ(after[1], "10.0.0.51");
  EXPECT_EQ(after.back(), "10.0.0.2");
}

TEST_F(SettingsTest, SameMacUnderANewAddressReplacesTheEntryAndInheritsPro) {
  save(Json{{"theme", "dark"},
            {"saved_devices",
             Json::array({Json{{"ip", "10.0.0.1"}, {"mac", mac_text(1)}, {"is_pro", true}},
                          Json{{"ip", "10.0.0.2"}, {"mac", mac_text(2)}, {"custom", {1, 2}}}})}});
  Access::remember_device(bridge_, "10.0.0.99", 6601, unit_status(mac_bytes(1)));
  const Json file = file_json();
  EXPECT_EQ(saved_ips(), (std::vector<std::string>{"10.0.0.99", "10.0.0.2"}));
  EXPECT_EQ(file["saved_devices"][0]["is_pro"], true);
  // An entry not concerned keeps its unknown key and gains no default fields.
  EXPECT_EQ(file["saved_devices"][1],
            (Json{{"ip", "10.0.0.2"}, {"mac", mac_text(2)}, {"custom", {1, 2}}}));
  EXPECT_EQ(file.begin().key(), "theme");
}

TEST_F(SettingsTest, ProIsInheritedOnlyFromTheBooleanTrue) {
  struct Case {
    Json is_pro;
    bool inherited;
  };
  // A number 1 or the text "true" in a file edited by hand does not count as Pro.
  for (const Case& c : {Case{true, true}, Case{1, false}, Case{"true", false}, Case{false, false},
                        Case{nullptr, false}}) {
    SCOPED_TRACE(c.is_pro.dump());
    save(Json{
        {"saved_devices",
         Json::array({Json{{"ip", "10.0.0.1"}, {"mac", mac_text(1)}, {"is_pro", c.is_pro}}})}});
    Access::remember_device(bridge_, "10.0.0.1", 6601, unit_status(mac_bytes(1)));
    // Whatever was stored, the new entry holds a real boolean.
    EXPECT_EQ(file_json()["saved_devices"][0]["is_pro"], c.inherited);
    EXPECT_EQ(file_json()["saved_devices"].size(), 1u);
  }
}

TEST_F(SettingsTest, AUnitWithoutMacReplacesOnlyTheSameAddressAndIsNotPro) {
  save(Json{
      {"saved_devices", Json::array({Json{{"ip", "10.0.0.1"}, {"mac", ""}, {"is_pro", true}},
                                     Json{{"ip", "10.0.0.2"}, {"mac", ""}, {"is_pro", true}}})}});
  Access::remember_device(bridge_, "10.0.0.2", 6601, unit_status(""));
  const Json devices = file_json()["saved_devices"];
  EXPECT_EQ(saved_ips(), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
  EXPECT_EQ(devices[0]["mac"], "");
  EXPECT_EQ(devices[0]["is_pro"], false);
}

TEST_F(SettingsTest, ADiscoveryEntryOfTheSameUnitGivesModelAndPro) {
  save(Json{{"saved_devices",
             Json::array({Json{{"ip", "10.0.0.5"}, {"mac", mac_text(5)}, {"is_pro", true}}})}});
  // The cache is keyed by address, but an entry is used only if its MAC matches that of the
  // connected unit.
  Access::cached_devices(bridge_).put(
      "10.0.0.5",
      Json{{"ip", "10.0.0.5"}, {"mac", mac_text(5)}, {"model", "Tovo26"}, {"is_pro", false}});
  // mac_text(66) ends in 42 while the unit connecting from this address has a MAC ending in 06, so
  // the two differ.
  Access::cached_devices(bridge_).put(
      "10.0.0.6",
      Json{{"ip", "10.0.0.6"}, {"mac", mac_text(66)}, {"model", "Tovo24"}, {"is_pro", true}});

  // Same MAC: the discovery entry decides, even against a Pro entry in the file.
  Access::remember_device(bridge_, "10.0.0.5", 6601, unit_status(mac_bytes(5), "", 90));
  Json entry = file_json()["saved_devices"][0];
  // The device id 90 alone would give "QIRO Mg24", so this name proves that the discovery entry
  // was used.
  EXPECT_EQ(entry["model"], "Tovo26");
  EXPECT_EQ(entry["is_pro"], false);

  // Another unit answers at the discovered address: the discovery entry is ignored.
  Access::remember_device(bridge_, "10.0.0.6", 6601, unit_status(mac_bytes(6), "", 90));
  entry = file_json()["saved_devices"][0];
  EXPECT_EQ(entry["model"], "QIRO Mg24");
  EXPECT_EQ(entry["is_pro"], false);
}

TEST_F(SettingsTest, InvalidSavedEntriesAreNeverShownAndGoneAfterTheNextWrite) {
  // An entry counts if it is an object whose "ip" is text, even empty text. Two of the seven pass;
  // the number, the string, the null, the numeric "ip" and the missing "ip" do not.
  write_file(R"({"saved_devices": [5, "10.0.0.9", {"ip": 7}, {"port": 6601}, null,
      {"ip": "", "custom": {"k": [1]}}, {"ip": "10.0.0.3"}], "extra": {"nested": {"a": 1}}})");
  EXPECT_EQ(bridge_.get_saved_devices()["devices"],
            Json::parse(R"([{"ip": "", "custom": {"k": [1]}}, {"ip": "10.0.0.3"}])"));

  EXPECT_EQ(bridge_.forget_device("10.0.0.3"),
            Json::parse(R"({"success": true, "devices": [{"ip": "", "custom": {"k": [1]}}]})"));
  // The write stores the filtered list, so the five invalid entries are gone, while "extra" and
  // the unknown "custom" key survive.
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"saved_devices\": [\n"
            "    {\n"
            "      \"ip\": \"\",\n"
            "      \"custom\": {\n"
            "        \"k\": [\n"
            "          1\n"
            "        ]\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"extra\": {\n"
            "    \"nested\": {\n"
            "      \"a\": 1\n"
            "    }\n"
            "  }\n"
            "}");

  // An object where the list belongs is treated as an empty list, even though it looks like an
  // entry.
  write_file(R"({"saved_devices": {"ip": "10.0.0.1"}})");
  EXPECT_EQ(bridge_.get_saved_devices()["devices"], Json::array());
}

TEST_F(SettingsTest, ForgetRemovesEveryEntryWithThatAddressOnly) {
  save(Json{{"saved_devices",
             Json::array({Json{{"ip", "10.0.0.1"}, {"n", 1}}, Json{{"ip", "10.0.0.2"}},
                          Json{{"ip", "10.0.0.1"}, {"n", 2}}, Json{{"ip", "10.0.0.10"}}})}});
  EXPECT_EQ(bridge_.forget_device("10.0.0.1"), Json::parse(R"({"success": true,
                            "devices": [{"ip": "10.0.0.2"}, {"ip": "10.0.0.10"}]})"));
  EXPECT_EQ(saved_ips(), (std::vector<std::string>{"10.0.0.2", "10.0.0.10"}));
  const std::string before = file_text();
  EXPECT_EQ(bridge_.forget_device("10.0.0.1")["error"],
            "[Error 504] 10.0.0.1 is not in the saved units list");
  // A forget that finds nothing leaves the file's bytes as they were.
  EXPECT_EQ(file_text(), before);
}

TEST_F(SettingsTest, NonAsciiHostnamesAreWrittenAsEscapes) {
  Access::remember_device(bridge_, "10.0.0.4", 6601,
                          unit_status(mac_bytes(4), "Ob\u00fdv\u00e1k \U0001F3E0"));
  EXPECT_NE(file_text().find(R"("hostname": "Ob\u00fdv\u00e1k \ud83c\udfe0")"), std::string::npos)
      << file_text();
  // Reading joins the pair again and returns the original UTF-8 text.
  EXPECT_EQ(bridge_.get_saved_devices()["devices"][0]["hostname"], "Ob\u00fdv\u00e1k \U0001F3E0");
}

TEST_F(SettingsTest, ScanTargetsAreKeptTidiedBesideUnknownKeys) {
  EXPECT_EQ(bridge_.get_scan_targets(), Json::parse(R"({"success": true, "targets": []})"));
  write_file(R"({"language": "de", "window": {"x": 1}})");
  EXPECT_EQ(bridge_.set_scan_targets({" 10.0.2.10 - 10.0.2.90", "", "10.0.3.0/24 ", "10.0.4.1"}),
            Json::parse(R"({"success": true,
                            "targets": ["10.0.2.10-10.0.2.90", "10.0.3.0/24", "10.0.4.1"],
                            "addresses": 338})"));
  EXPECT_EQ(file_json(), Json::parse(R"({"language": "de", "window": {"x": 1},
      "scan_targets": ["10.0.2.10-10.0.2.90", "10.0.3.0/24", "10.0.4.1"]})"));
  EXPECT_EQ(bridge_.get_scan_targets()["targets"], file_json()["scan_targets"]);

  // A hand-edited entry that is not text is passed over, not an error.
  write_file(R"({"scan_targets": ["10.0.9.1", 7, null]})");
  EXPECT_EQ(bridge_.get_scan_targets()["targets"], Json::parse(R"(["10.0.9.1"])"));
}

TEST_F(SettingsTest, UnusableScanTargetsAreRefusedAndTheFileKept) {
  write_file(R"({"scan_targets": ["10.0.9.1"]})");
  const std::string before = file_text();
  EXPECT_EQ(bridge_.set_scan_targets({"10.0.9.1", "10.0.0.0/16"}),
            (Json{{"success", false},
                  {"error",
                   "[Error 520] Invalid scan targets: '10.0.0.0/16' covers 65536 addresses; a scan "
                   "takes at most 4096"}}));
  EXPECT_EQ(bridge_.set_scan_targets({"gateway"})["error"],
            "[Error 520] Invalid scan targets: 'gateway' is not an IPv4 address, range or CIDR "
            "block");
  EXPECT_EQ(file_text(), before);
}

}  // namespace
}  // namespace qiro::app
