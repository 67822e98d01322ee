// Protocol constants, version rules and display-name tables.
#include "qiro/constants.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "unit/support/environment.hpp"

namespace qiro {
namespace {

// Each largest frame is its overhead plus the longest payload: 4 + 255 = 259 for the short form, 5
// + 65535 = 65540 for the management form. The extra byte of overhead is the second length byte.
TEST(TransportConstants, SizesDeriveFromTheFrameLayout) {
  EXPECT_EQ(FRAME_OVERHEAD, 4u);
  EXPECT_EQ(MAX_FRAME_SIZE, 259u);
  EXPECT_EQ(MGMT_FRAME_OVERHEAD, 5u);
  EXPECT_EQ(MAX_MGMT_FRAME_SIZE, 65540u);
  EXPECT_EQ(DISC_MAGIC, 1363759695u);
  EXPECT_EQ(PROTOCOL_VERSION, 2309u);
  EXPECT_EQ(constants::PKT_TYPE_SET_NET_CONFIG, 162u);
  EXPECT_EQ(constants::PKT_TYPE_SET_HOSTNAME, 163u);
}

// From 256 up the value is read as three bytes, major, minor and patch: 66051 is 0x010203, so
// 1.2.3, and 2309 is 9 * 256 + 5, so 0.9.5. Anything below 256 is a minor number alone, which is
// why 255 gives 0.255.0 while 256 gives 0.1.0.
TEST(FormatProtoVersion, PackedAndMinorOnlyForms) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {2309, "0.9.5"},
      {66051, "1.2.3"},
      {256, "0.1.0"},
      {255, "0.255.0"},
      {4, "0.4.0"},
      {0, "0.0.0"},
      {0x01000905, "0.9.5"},  // bits above 23 are dropped
      {PROTOCOL_VERSION, "0.9.5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_proto_version(value), text) << value;
}

// Surrounding blanks and one lower-case "v" are skipped, then a major and a minor number joined by
// a dot are required. The patch counts as 0 when it is missing or not a number, and whatever
// follows the part that was read is ignored. A number without a dot, such as "20261026", is no
// version at all rather than a huge major.
TEST(ParseFirmwareVersion, ReadsDottedVersionAtStart) {
  using V = FirmwareVersion;
  const std::vector<std::pair<std::string, std::optional<V>>> cases = {
      {"1.0.1", V{1, 0, 1}},          {"v1.0.1", V{1, 0, 1}},
      {"1.0.1-rc2", V{1, 0, 1}},      {"  v1.0.1 \t\n", V{1, 0, 1}},
      {"v1.2", V{1, 2, 0}},           {"1.2.x", V{1, 2, 0}},
      {"1.2.", V{1, 2, 0}},           {"1.0.01", V{1, 0, 1}},
      {"12.34.56.78", V{12, 34, 56}}, {"", std::nullopt},
      {"   ", std::nullopt},          {"20261026", std::nullopt},
      {"V1.0.1", std::nullopt},       {"x1.0.1", std::nullopt},
      {"1.", std::nullopt},           {"1", std::nullopt},
      {"vv1.0", std::nullopt},        {".1.0", std::nullopt},
      {"dev", std::nullopt},
  };
  // The quotes in the failure text make empty and blank inputs visible.
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_firmware_version(text), want) << '"' << text << '"';
  }
}

TEST(ParseFirmwareVersion, HugeComponentsSaturateInsteadOfWrapping) {
  // 2^64 would wrap to 0 and 2^64 + 1 to 1; both must stay above every real component.
  const auto v = parse_firmware_version("18446744073709551616.18446744073709551617.0");
  // Has to stop the test on failure, since the lines below dereference the optional.
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, UINT64_MAX);
  EXPECT_EQ(v->minor, UINT64_MAX);
  EXPECT_GT(*v, (FirmwareVersion{UINT64_MAX - 1, 0, 0}));
}

// The boundary lies at 1.0.1, which needs no update, while 1.0.0 does. A missing patch counts as
// 0, so "1.0" is too old, and a suffix plays no part, so "1.0.1-rc2" is new enough. Text that
// cannot be read as a version never demands an update.
TEST(FirmwareUpdateRequired, ComparesWithMinimumLexicographically) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.0.0", true},
      {"1.0", true},
      {"0.9.9", true},
      {"v1.0.0-beta", true},
      {"0.99999999999999999999999.0", true},  // a huge minor does not lift major 0
      {"1.0.1", false},
      {"1.0.1-rc2", false},
      {"1.1", false},
      {"2.0.0", false},
      {"18446744073709551616.0.0", false},  // 2^64: would wrap to 0.0.0 and demand an update
      {"1.18446744073709551617", false},
      {"", false},
      {"20261026", false},
      {"dev", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(firmware_update_required(text), want) << '"' << text << '"';
  }
}

TEST(NameTables, RowsComeFromSchemaValueNames) {
  using Rows = std::map<int, std::string>;
  // Whole tables are compared, so an added, missing or renamed row fails here, not only a wrong
  // lookup.
  EXPECT_EQ(
      NETWORK_STATE_NAMES.rows(),
      (Rows{{0, "NO_NETWORK"}, {1, "JOINING"}, {2, "JOINED"}, {3, "LEAVING"}, {4, "RECOVERY"}}));
  EXPECT_EQ(TCLK_STATE_NAMES.rows(),
            (Rows{{0, "provisional"}, {1, "requesting"}, {2, "verified"}, {3, "legacy_tc"}}));
  EXPECT_EQ(TUNNEL_CLIENT_STATE_NAMES.rows(),
            (Rows{{0, "DISCONNECTED"}, {1, "CONNECTED"}, {2, "ATTACHED"}}));
  EXPECT_EQ(IP_ASSIGNMENT_MODE_NAMES.rows(), (Rows{{0, "DHCP"}, {1, "STATIC"}}));
  EXPECT_EQ(NETWORK_STATE_NAMES.find(2), "JOINED");
  // The first value past the last row; together with -1 below it shows that unknown states give an
  // empty result instead of an error.
  EXPECT_EQ(NETWORK_STATE_NAMES.find(5), std::nullopt);
  EXPECT_EQ(TCLK_STATE_NAMES.find(-1), std::nullopt);
}

TEST(NameTables, FixedTablesMatchTheirEnumerations) {
  // With the number of rows fixed, the loop only has to show that each key is a value of the
  // enumeration; a few names are then checked as samples.
  ASSERT_EQ(BOOT_REASON_NAMES.size(), 14u);
  for (const auto& [value, name] : BOOT_REASON_NAMES) {
    EXPECT_TRUE(BootReason_IsValid(value)) << value;
  }
  EXPECT_EQ(BOOT_REASON_NAMES.at(BOOT_REASON_POWER_ON), "POWERON");
  EXPECT_EQ(BOOT_REASON_NAMES.at(BOOT_REASON_CRASH), "CRASH_ASSERT");
  EXPECT_EQ(BOOT_REASON_NAMES.at(11), "BOOTLOADER (OTA Success)");
  EXPECT_EQ(BOOT_REASON_NAMES.at(13), "RECOVERY_FALLBACK");

  EXPECT_EQ(DEVICE_MODELS, (std::map<int, std::string>{
                               {1, "QIRO Mg24"}, {2, "QIRO Mg26"}, {3, "Tovo24"}, {4, "Tovo26"}}));
  EXPECT_EQ(PRO_DEVICE_TYPES, (std::set<int>{2, 3, 4}));
  // The OTA ids do not follow the order of the model numbers: 93 belongs to model 2, while 91 and
  // 92 belong to 3 and 4. The model therefore has to be looked up, not calculated from the id.
  EXPECT_EQ(OTA_DEVICE_ID_TO_DEVICE_MODEL,
            (std::map<std::uint32_t, int>{{90, 1}, {91, 3}, {92, 4}, {93, 2}}));
  // Same ids, but these names are not all those of DEVICE_MODELS: id 90 is model 1, "QIRO Mg24"
  // there and "KEVA-MG24" here.
  EXPECT_EQ(OTA_DEVICE_ID_TO_MODEL,
            (std::map<std::uint32_t, std::string>{
                {90, "KEVA-MG24"}, {91, "Tovo24"}, {92, "Tovo26"}, {93, "KEVA-MG26"}}));
}

TEST(OtaApiUrl, DefaultEndpointAndEnvironmentOverride) {
  const std::string url(ORNIKAL_OTA_API_URL);
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_NE(url.find("/services/api/kevan-ota.php?type=ZB&format=keva&idx=0"), std::string::npos);
  EXPECT_TRUE(url.ends_with("?type=ZB&format=keva&idx=0"));

  // The variable may be set where the tests run, so it is removed before the default is checked.
  qiro::test::unset_env("QIRO_OTA_API_URL");
  EXPECT_EQ(ota_api_url(), url);
  // A variable that is set but empty counts as not set.
  qiro::test::set_env("QIRO_OTA_API_URL", "");
  EXPECT_EQ(ota_api_url(), url);
  // The new value must show although the function has been called before, so the result cannot be
  // kept from the first call.
  qiro::test::set_env("QIRO_OTA_API_URL", "http://127.0.0.1:8080/list?x=1");
  EXPECT_EQ(ota_api_url(), "http://127.0.0.1:8080/list?x=1");
  qiro::test::unset_env("QIRO_OTA_API_URL");
}

}  // namespace
}  // namespace qiro
