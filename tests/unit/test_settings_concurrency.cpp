// Settings changes from many page-call threads at once: each read-change-write is one step,
// and an unlocked reader never sees a half-written file.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "protocol_bridge/protocol_bridge.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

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
        bridge._remember_device("10.0." + std::to_string(w) + "." + std::to_string(i), 6601,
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

}  // namespace
}  // namespace qiro::app
