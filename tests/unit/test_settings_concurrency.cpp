// Settings changes from many page-call threads at once: each read-change-write is one step,
// and an unlocked reader never sees a half-written file.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "protocol_bridge/protocol_bridge.hpp"
#include "protocol_bridge/settings_file.hpp"
#include "unit/support/protocol_bridge_test_access.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

using Access = ProtocolBridgeTestAccess;

qiro::models::BridgeStatus status_with_mac(int n) {
  qiro::StatusResponse msg;
  msg.set_ethernet_mac(std::string("\x02\x00\x00\x00", 4) + char(n >> 8) + char(n & 0xFF));
  return qiro::models::BridgeStatus::from_proto(msg);
}

TEST(SettingsConcurrency, ConcurrentChangesAreNeitherLostNorTorn) {
  qiro::test::TempDir dir;
  ProtocolBridge bridge(dir / "settings.json");
  ASSERT_EQ(bridge.set_language("de")["success"], true);

  constexpr int kWriters = 4;
  constexpr int kUnitsPerWriter = 10;
  std::atomic<bool> writing{true};
  std::atomic<int> torn_reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (writing) {
        const Json language = bridge.get_ui_settings()["language"];
        if (language != "de" && language != "fr") ++torn_reads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kUnitsPerWriter; ++i) {
        const int n = w * kUnitsPerWriter + i;
        Access::remember_device(bridge, "10.0." + std::to_string(w) + "." + std::to_string(i), 6601,
                                status_with_mac(n));
        EXPECT_EQ(bridge.set_language(i % 2 ? "fr" : "de")["success"], true);
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();

  EXPECT_EQ(torn_reads, 0);
  const Json devices = bridge.get_saved_devices()["devices"];
  ASSERT_EQ(devices.size(), static_cast<std::size_t>(kWriters * kUnitsPerWriter));
  std::set<std::string> ips;
  for (const Json& d : devices) ips.insert(d["ip"].get<std::string>());
  EXPECT_EQ(ips.size(), devices.size());
}

// Two instances of the application on one settings folder (two bridges stand for them: each
// has its own in-process settings lock), each changing the language in a loop.
TEST(SettingsConcurrency, TwoInstancesOnOneFolderNeverLoseOrEmptyTheFile) {
  qiro::test::TempDir dir;
  const auto path = dir / "QIRO-Config/settings.json";
  qiro::test::write_bytes(path, R"({"unknown": [1, 2]})");
  ProtocolBridge first(path);
  ProtocolBridge second(path);
  for (int n = 0; n < 3; ++n)
    Access::remember_device(first, "10.0.0." + std::to_string(n), 6601, status_with_mac(n));

  std::atomic<bool> writing{true};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (writing) {
#ifdef _WIN32
      // On Windows a reader that holds the file open stops the replacement ("Permission
      // denied"): every reader of the settings file, in any instance, holds its lock.
      const FileLock lock(settings_lock_path(path), SETTINGS_LOCK_WAIT);
#endif
      const std::string text = qiro::test::read_bytes(path);
      const Json file = Json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (!file.is_object() || !file.contains("unknown") || file["saved_devices"].size() != 3) {
        ++bad_reads;
      }
    }
  });
  std::atomic<int> failed_writes{0};
  std::vector<std::thread> instances;
  for (ProtocolBridge* bridge : {&first, &second}) {
    instances.emplace_back([&, bridge] {
      for (int i = 0; i < 150; ++i) {
        if (bridge->set_language(i % 2 ? "fr" : "de")["success"] != true) ++failed_writes;
      }
    });
  }
  for (auto& t : instances) t.join();
  writing = false;
  reader.join();

  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(bad_reads, 0);
  const Json file = Json::parse(qiro::test::read_bytes(path));
  EXPECT_EQ(file["unknown"], Json::array({1, 2}));
  EXPECT_EQ(first.get_saved_devices()["devices"].size(), 3u);
}

}  // namespace
}  // namespace qiro::app
