// The operation table: argument binding (positional, by name, defaults), argument
// conversion, and the table's contents against the page's operation index.
#include <gtest/gtest.h>

#include <set>

#include "protocol_bridge/operations.hpp"

namespace qiro::app {
namespace {

// Tests the path of a page call's arguments through the operation table. Bind turns JSON params
// into an Args list in declared order, Args converts a slot to a C++ type when asked, and the
// shared table instance is compared with an index written out by hand. The binding tests all go
// through this sample operation, whose handler result they never look at; the conversion tests
// build Args directly and so do not depend on binding.
Operation echo_op() {
  return {"echo",
          {{"host", nullptr}, {"port", 6601}, {"flag", false}, {"note", Json()}},
          [](ProtocolBridge&, const Args&) { return Json(); }};
}

// Flattens the bound arguments into a plain vector, so that one comparison checks their number,
// order and values together. The raw values are taken without conversion, which keeps a null or a
// wrong type visible.
std::vector<Json> bound(const Json& params) {
  Args args = OperationTable::bind(echo_op(), params);
  std::vector<Json> values;
  for (std::size_t i = 0; i < args.size(); ++i) values.push_back(args.raw(i));
  return values;
}

TEST(OperationBinding, PositionalNamedAndDefaultsGiveTheSameArguments) {
  const std::vector<Json> expected{"10.0.0.5", 16601, false, nullptr};
  // Two values fill host and port; flag and note then come from their defaults, false and null, so
  // four slots come back for two given.
  EXPECT_EQ(bound(Json::array({"10.0.0.5", 16601})), expected);
  // The names are given in reverse, yet the result must follow the declared order, because
  // handlers read arguments by index.
  EXPECT_EQ(bound(Json{{"port", 16601}, {"host", "10.0.0.5"}}), expected);
  EXPECT_EQ(bound(Json::array({"10.0.0.5", 16601, false, nullptr})), expected);
  // With host alone given, port falls back to 6601 too.
  EXPECT_EQ(bound(Json::array({"h"})), (std::vector<Json>{"h", 6601, false, nullptr}));
}

TEST(OperationBinding, RefusesWhatCannotBeBound) {
  struct Case {
    const char* name;
    Json params;
    const char* message_part;
  };
  // Each case should fail for one reason only: the unknown name comes with a valid host, and the
  // positional overflow passes five values for four parameters.
  const Case cases[] = {
      {"missing required positional", Json::array(), "missing required parameter 'host'"},
      {"missing required by name", Json{{"port", 1}}, "missing required parameter 'host'"},
      {"absent params with a required one", Json(), "missing required parameter 'host'"},
      {"too many positional", Json::array({"h", 1, true, 1, 2}), "takes at most 4 arguments"},
      {"unknown name", Json{{"host", "h"}, {"colour", 1}}, "unknown parameter 'colour'"},
      {"params a string", Json("h"), "params must be an array or an object"},
      {"params a number", Json(5), "params must be an array or an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bind that returns is recorded as a failure and the loop goes on. An exception of another
    // type is not caught here and ends the test.
    try {
      OperationTable::bind(echo_op(), c.params);
      ADD_FAILURE() << "bound without error";
    } catch (const InvalidParams& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      // The message must also name the operation, so that the caller can tell which call was
      // refused.
      EXPECT_NE(std::string(e.what()).find("echo"), std::string::npos) << e.what();
    }
  }
}

// Wraps a single value as parameter x of operation op, so slot 0 is the only valid index.
Args one(const Json& value) {
  return Args("op", {"x"}, {value});
}

TEST(OperationArguments, ConvertsOnlyValuesOfTheRightType) {
  EXPECT_EQ(one(7).get<int>(0), 7);
  EXPECT_EQ(one(-30).get<int>(0), -30);
  EXPECT_EQ(one(3.0).get<int>(0), 3);  // an integral number written with a fraction part
  EXPECT_EQ(one(-2.0).get<int>(0), -2);
  // 4294967295 is 2^32 - 1, the largest value that fits; the LL suffix keeps the literal a signed
  // 64-bit JSON integer.
  EXPECT_EQ(one(4294967295LL).get<std::uint32_t>(0), 4294967295u);
  EXPECT_DOUBLE_EQ(one(2).get<double>(0), 2.0);
  EXPECT_DOUBLE_EQ(one(0.25).get<double>(0), 0.25);
  EXPECT_TRUE(one(true).get<bool>(0));
  EXPECT_EQ(one("abc").get<std::string>(0), "abc");
  // Null means absent only for get_optional; a plain get of null is refused below.
  EXPECT_EQ(one(nullptr).get_optional<std::string>(0), std::nullopt);
  EXPECT_EQ(one("x").get_optional<std::string>(0), std::optional<std::string>("x"));

  struct Case {
    const char* name;
    Json value;
    // Type erasure lets one table hold conversions to different target types.
    std::function<void(const Args&)> convert;
  };
  // The range cases are values a bare cast would mishandle: 4294967296 is 2^32 and would wrap to 0
  // in 32 bits, and 1e19 lies above the int64 maximum of about 9.22e18. Booleans and numbers do
  // not stand in for each other, although C++ would convert them silently.
  const Case refused[] = {
      {"int from fraction", 1.5, [](const Args& a) { a.get<int>(0); }},
      {"int from text", "6601", [](const Args& a) { a.get<int>(0); }},
      {"int from boolean", true, [](const Args& a) { a.get<int>(0); }},
      {"int from null", nullptr, [](const Args& a) { a.get<int>(0); }},
      {"int beyond its range", 4294967296LL, [](const Args& a) { a.get<int>(0); }},
      {"int from huge float", 1e300, [](const Args& a) { a.get<int>(0); }},
      {"unsigned from negative", -1, [](const Args& a) { a.get<std::uint32_t>(0); }},
      {"int64 from float beyond exact integers", 1e19,
       [](const Args& a) { a.get<std::int64_t>(0); }},
      {"bool from number", 1, [](const Args& a) { a.get<bool>(0); }},
      {"bool from text", "true", [](const Args& a) { a.get<bool>(0); }},
      {"string from number", 5, [](const Args& a) { a.get<std::string>(0); }},
      {"string from list", Json::array({"a"}), [](const Args& a) { a.get<std::string>(0); }},
      {"double from text", "1.5", [](const Args& a) { a.get<double>(0); }},
      {"optional string from number", 5, [](const Args& a) { a.get_optional<std::string>(0); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Built outside the expectation, so that only the conversion itself can satisfy it.
    Args args = one(c.value);
    EXPECT_THROW(c.convert(args), InvalidParams);
  }
}

// Every page-callable operation of the index, with its parameters and defaults
// (nothing: required).
TEST(OperationTable, HoldsEveryPageOperationWithItsParameters) {
  using P = std::vector<std::pair<std::string, std::optional<Json>>>;
  // Json() is a default whose value is null, which differs from std::nullopt, no default at all.
  // Parameters are listed in binding order; moving one changes what positional callers pass.
  const std::map<std::string, P> index{
      {"get_app_info", {}},
      {"get_ui_settings", {}},
      {"set_language", {{"language", std::nullopt}}},
      {"get_saved_devices", {}},
      {"forget_device", {{"ip", std::nullopt}}},
      {"discover_devices", {{"timeout", 4.0}, {"port", 6602}}},
      {"get_local_network", {}},
      {"get_cached_devices", {}},
      {"connect_bridge", {{"host", std::nullopt}, {"port", 6601}, {"timeout", 1.5}}},
      {"disconnect_bridge", {}},
      {"get_status", {}},
      {"get_telemetry", {{"reset_watermarks", false}}},
      {"get_config", {}},
      {"save_config",
       {{"mode", std::nullopt}, {"target_ip", std::nullopt}, {"auto_discover", false}}},
      {"set_network_config",
       {{"mode", std::nullopt},
        {"ip", Json()},
        {"netmask", Json()},
        {"gateway", Json()},
        {"dns", Json()},
        {"hostname", Json()}}},
      {"set_hostname", {{"hostname", std::nullopt}}},
      {"set_role", {{"role", std::nullopt}}},
      {"set_tx_power", {{"power_dbm", std::nullopt}}},
      {"reset_target", {}},
      {"reset_nvram", {}},
      {"ping", {}},
      // An absent target list is answered by the operation itself ("No unit selected").
      {"zigbee_network_action", {{"action", std::nullopt}, {"targets", Json()}}},
      {"reset_peer_nvram", {}},
      {"steer_peer", {}},
      {"restart", {}},
      {"get_restart_status", {}},
      {"check_firmware_update", {{"channel", "stable"}}},
      {"select_local_firmware_file", {{"title", Json()}}},
      {"inspect_firmware_file", {{"file_path", std::nullopt}}},
      {"start_firmware_flash",
       {{"source_type", std::nullopt},
        {"file_path", ""},
        {"channel", "stable"},
        {"download_url", ""}}},
      {"get_ota_progress", {}},
      {"get_logs", {}},
      {"clear_logs", {}},
      {"copy_to_clipboard", {{"text", std::nullopt}}},
      {"save_file_dialog", {{"default_name", ""}, {"file_types", Json::array()}, {"title", Json()}}},
      {"write_text_file", {{"file_path", std::nullopt}, {"text", std::nullopt}}},
  };
  const auto& table = OperationTable::instance();
  for (const auto& [name, params] : index) {
    SCOPED_TRACE(name);
    // A missing operation gives null, and the fatal assertion stops the test before op is
    // dereferenced.
    const Operation* op = table.find(name);
    ASSERT_NE(op, nullptr) << "not registered";
    P actual;
    for (const auto& p : op->params) actual.emplace_back(p.name, p.default_value);
    // Vector equality covers the number, order, names and defaults of the parameters at once.
    EXPECT_EQ(actual, params);
  }
  const auto names = table.names();
  // A set drops duplicates, so equal sizes mean that no name is listed twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // The loop above finds operations missing from the table; this one finds extra ones. A new
  // operation therefore needs an entry in the index as well.
  for (const auto& n : names) EXPECT_TRUE(index.count(n)) << "not a page operation: " << n;
}

}  // namespace
}  // namespace qiro::app
