// Queries racing connects and disconnects: every query works on the client it read, so a
// concurrent disconnect never frees what it uses, and every answer is a well-formed result.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "integration/support/fake_unit.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "unit/support/protocol_bridge_test_access.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

using Access = ProtocolBridgeTestAccess;

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// A query's answer is its success form or one of its numbered failures, never anything else.
bool well_formed(const Json& r, const char* data_key, const std::vector<std::string>& prefixes) {
  if (r.value("success", false))
    return r.size() == 2 && r.contains(data_key) && r[data_key].is_object();
  if (r.size() != 2 || !r["error"].is_string()) return false;
  const std::string error = r["error"];
  if (error == "[Error 101] Not connected to a device") return true;
  for (const auto& p : prefixes) {
    if (starts_with(error, p)) return true;
  }
  return false;
}

TEST(BridgeConnectionConcurrency, QueriesRaceConnectAndDisconnect) {
  qiro::test::TempDir dir;
  ProtocolBridge bridge(dir.path() / "settings.json");
  qiro::test::FakeUnit unit;

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!done) {
        Json s = bridge.get_status();
        Json te = bridge.get_telemetry();
        Json c = bridge.get_config();
        if (!well_formed(s, "status", {"[Error 201] ", "[Error 202] "})) ++bad;
        if (!well_formed(te, "telemetry", {"[Error 205] ", "[Error 206] "})) ++bad;
        if (!well_formed(c, "config", {"[Error 203] ", "[Error 204] ", "[Error 207] "})) ++bad;
        answered += 3;
      }
    });
  }
  // Discovery results arrive while connects read the cache to remember the unit.
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      Access::cached_devices(bridge).put(unit.host(), Json{{"ip", unit.host()},
                                                           {"mac", "02:00:00:00:00:01"},
                                                           {"model", "QIRO Mg24"},
                                                           {"is_pro", i % 2 == 0}});
    }
  });

  int connected = 0;
  for (int round = 0; round < 30; ++round) {
    Json r = bridge.connect_bridge(unit.host(), unit.port(), 1.0);
    if (r["success"] == true) ++connected;
    if (round % 3 == 2) bridge.disconnect_bridge();
  }
  done = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(connected, 30);
  EXPECT_EQ(bad, 0);
  EXPECT_GT(answered, 0);
  // 30 installs, 20 closes of the same unit by a reconnect, 10 disconnects.
  EXPECT_EQ(Access::generation(bridge), 60);
}

}  // namespace
}  // namespace qiro::app
