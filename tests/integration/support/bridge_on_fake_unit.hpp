// Test fixture: a ProtocolBridge with a settings file in a fresh temporary folder, and a
// helper that connects it to a FakeUnit and forgets the bytes the connect exchanged.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "integration/support/fake_unit.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::test {

class BridgeOnFakeUnit : public ::testing::Test {
 protected:
  void SetUp() override { bridge_ = std::make_unique<app::ProtocolBridge>(dir_ / "settings.json"); }
  void TearDown() override { bridge_.reset(); }

  void connect(FakeUnit& unit) {
    const auto r = bridge_->connect_bridge(unit.host(), unit.port());
    ASSERT_EQ(r["success"], true) << r.dump();
    unit.clear();
  }

  TempDir dir_;
  std::unique_ptr<app::ProtocolBridge> bridge_;
};

}  // namespace qiro::test
