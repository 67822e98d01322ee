// Zigbee network actions through the bridge: validation of the whole request before any
// unit is contacted, the connected unit served over the active connection and the others
// over short-lived ones, per-unit results in order, and the tunnel-peer actions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "integration/support/bridge_on_fake_unit.hpp"
#include "integration/support/fake_unit.hpp"
#include "integration/support/unit_sim.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/client.hpp"

namespace {

using qiro::app::Json;
using qiro::app::ProtocolBridge;
using qiro::test::FakeUnit;
using qiro::test::frame_hex;
using Frames = std::vector<std::string>;

// These literals show the wire layout: 55, the packet type, a two-byte length with the high byte
// first, the payload, then one byte that is the XOR of everything before it. Here 55 ^ 96 = C3,
// with two zero length bytes and no payload. In STEER the length is 2, the payload is 08 01, and
// the XOR comes to CB.
const std::string STATUS_REQ = "55 96 00 00 C3";
const std::string STEER = "55 95 00 02 08 01 CB";
// Built from the packet constant, so unlike the two literals above it follows a change of the type
// number instead of failing on it.
const std::string LEAVE = frame_hex(qiro::PKT_TYPE_NETWORK_LEAVE, "\x08\x02");

// The bridge goes by the address as it is spelled: an entry counts as the connected unit only if
// this text and the port match those of the active connection.
Json target(const FakeUnit& unit) {
  return {{"ip", unit.host()}, {"port", unit.port()}};
}

// Connections are numbered from 1 in the order the unit accepted them, so 1 is the bridge's active
// connection when the unit was connected first. Each frame is turned back into the same hex
// spelling as the constants above.
std::vector<std::string> frames_of(const FakeUnit& unit, int connection) {
  std::vector<std::string> out;
  for (const auto& r : unit.received())
    if (r.connection == connection) out.push_back(frame_hex(r.frame.type, r.frame.payload));
  return out;
}

// A loopback port with nothing listening on it.
int closed_port() {
  // The port is read before the unit is destroyed on return, and its destruction frees the port.
  // Nothing reserves the number afterwards, so create the other units of a test before calling
  // this.
  auto unit = std::make_unique<FakeUnit>();
  return unit->port();
}

// The base supplies bridge_ and connect(). After connect() the unit's record does not show the
// traffic of connecting, so the expected frame lists below hold only what the test itself caused.
class BridgeZigbee : public qiro::test::BridgeOnFakeUnit {
 protected:
};

TEST_F(BridgeZigbee, WholeRequestRefusalsContactNoUnit) {
  FakeUnit connected;
  connect(connected);
  FakeUnit other;
  const Json good = target(other);
  // Most bad lists below start with this valid entry for the connected unit. A bridge that checked
  // entries one by one while acting on them would already have sent it a frame before meeting the
  // bad one.
  const Json active = target(connected);

  // Action and targets are raw JSON so that a row can pass a number as the action or null as the
  // list.
  struct Case {
    const char* name;
    Json action;
    Json targets;
    std::string error;
  };
  const std::string invalid = "[Error 318] Invalid unit list";
  const std::vector<Case> cases = {
      {"action in upper case", "JOIN", Json::array({good}),
       "[Error 314] Unknown Zigbee network action 'JOIN'"},
      {"action that is not text", 5, Json::array({good}),
       "[Error 314] Unknown Zigbee network action '5'"},
      {"absent list", "join", nullptr, "[Error 315] No unit selected"},
      {"empty list", "leave", Json::array(), "[Error 315] No unit selected"},
      {"not a list", "join", good, invalid},
      {"port as text", "join", Json::array({active, {{"ip", "127.0.0.1"}, {"port", "6601"}}}),
       invalid},
      {"port 0", "join", Json::array({active, {{"ip", "127.0.0.1"}, {"port", 0}}}), invalid},
      {"port 65536", "join", Json::array({active, {{"ip", "127.0.0.1"}, {"port", 65536}}}),
       invalid},
      {"negative port", "join", Json::array({active, {{"ip", "127.0.0.1"}, {"port", -1}}}),
       invalid},
      {"port as boolean", "join", Json::array({active, {{"ip", "127.0.0.1"}, {"port", true}}}),
       invalid},
      {"port with a fraction", "join",
       Json::array({active, {{"ip", "127.0.0.1"}, {"port", 6601.5}}}), invalid},
      {"port missing", "join", Json::array({active, {{"ip", "127.0.0.1"}}}), invalid},
      {"empty ip", "join", Json::array({active, {{"ip", ""}, {"port", 6601}}}), invalid},
      {"ip not text", "join", Json::array({active, {{"ip", 2130706433}, {"port", 6601}}}), invalid},
      {"element not an object", "join", Json::array({active, "127.0.0.1:6601"}), invalid},
      {"invalid element first", "leave", Json::array({nullptr, good}), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = bridge_->zigbee_network_action(c.action, c.targets);
    // The whole object is compared, so a refused request must not carry a "results" key either.
    EXPECT_EQ(r, (Json{{"success", false}, {"error", c.error}}));
  }
  // Nothing reached either unit: no short-lived connection, nothing on the active one.
  bridge_->ping();
  // The ping serves as a marker: frames on one connection arrive in order, so once it is here,
  // anything the refused requests had sent would already be in the record.
  ASSERT_TRUE(connected.wait_for(qiro::PKT_TYPE_BOOT_PING));
  EXPECT_EQ(connected.received_hex(), Frames{frame_hex(qiro::PKT_TYPE_BOOT_PING)});
  EXPECT_EQ(connected.connections_accepted(), 1);
  EXPECT_EQ(other.connections_accepted(), 0);

  // A missing list through the operation table is an absent one.
  EXPECT_EQ(qiro::app::OperationTable::instance().call(*bridge_, "zigbee_network_action",
                                                       Json{{"action", "join"}}),
            (Json{{"success", false}, {"error", "[Error 315] No unit selected"}}));
}

TEST_F(BridgeZigbee, ConnectedUnitUsesTheActiveConnectionOthersAShortLivedOne) {
  FakeUnit connected;
  connect(connected);
  FakeUnit second("127.0.0.2");

  // The third entry reaches the connected unit by another name and carries an extra "name" key,
  // which is ignored. Results repeat the address text as it was given.
  Json r = bridge_->zigbee_network_action(
      "join", Json::array({target(connected),
                           target(second),
                           {{"ip", "localhost"}, {"port", connected.port()}, {"name", "x"}}}));
  EXPECT_EQ(r, (Json{{"success", true},
                     {"results",
                      {{{"ip", "127.0.0.1"}, {"success", true}},
                       {{"ip", "127.0.0.2"}, {"success", true}},
                       {{"ip", "localhost"}, {"success", true}}}}}));

  // The connected unit got the steer over connection 1 without a status read; the same unit
  // named by a host name is another unit to the bridge and got a connection of its own.
  EXPECT_EQ(frames_of(connected, 1), Frames{STEER});
  // A short-lived connection starts with a status read because the bridge knows nothing yet about
  // that unit's mode; the action follows only if the status allows it.
  EXPECT_EQ(frames_of(connected, 2), (Frames{STATUS_REQ, STEER}));
  EXPECT_EQ(second.received_hex(), (Frames{STATUS_REQ, STEER}));
  EXPECT_EQ(second.connections_accepted(), 1);
  EXPECT_TRUE(second.wait_all_closed()) << "the short-lived connection stayed open";

  // The active connection is still the same one and still usable.
  EXPECT_EQ(bridge_->get_status()["success"], true);
  // Two connections are the active one and the one made for "localhost"; get_status() must not
  // have opened a third.
  EXPECT_EQ(connected.connections_accepted(), 2);
}

TEST_F(BridgeZigbee, OneFailingUnitGivesError316WithEveryResultInOrder) {
  FakeUnit connected;
  connect(connected);
  FakeUnit second("127.0.0.2");
  const int refused_port = closed_port();

  // The unreachable unit stands second, so the two successes after it show that a failure does not
  // stop the rest of the list.
  Json r = bridge_->zigbee_network_action(
      "leave", Json::array({target(second),
                            {{"ip", "127.0.0.1"}, {"port", refused_port}},
                            target(connected),
                            target(second)}));
  ASSERT_EQ(r["success"], false) << r.dump();
  // The total counts list entries, not distinct units: the unit listed twice makes it 4.
  EXPECT_EQ(r["error"], "[Error 316] Failed on 1 of 4 units");
  ASSERT_EQ(r["results"].size(), 4u);
  EXPECT_EQ(r["results"][0], (Json{{"ip", "127.0.0.2"}, {"success", true}}));
  EXPECT_EQ(r["results"][1]["ip"], "127.0.0.1");
  EXPECT_EQ(r["results"][1]["success"], false);
  const std::string error = r["results"][1]["error"];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the text describes the connection failure and is left open.
  EXPECT_EQ(error.rfind("[Error 304] Trigger leave failed: ", 0), 0u) << error;
  EXPECT_EQ(r["results"][2], (Json{{"ip", "127.0.0.1"}, {"success", true}}));
  EXPECT_EQ(r["results"][3], (Json{{"ip", "127.0.0.2"}, {"success", true}}));
  // Key order matters here, and this also covers the failed entry, which was not compared as a
  // whole.
  for (const auto& result : r["results"]) EXPECT_EQ(result.begin().key(), "ip");

  // The unit listed twice was acted on twice, each time over a connection of its own.
  EXPECT_EQ(second.connections_accepted(), 2);
  EXPECT_EQ(frames_of(second, 1), (Frames{STATUS_REQ, LEAVE}));
  EXPECT_EQ(frames_of(second, 2), (Frames{STATUS_REQ, LEAVE}));
  EXPECT_EQ(frames_of(connected, 1), Frames{LEAVE});
}

TEST_F(BridgeZigbee, UnitsInRecoveryAreRefusedAndCountAsFailed) {
  FakeUnit connected;
  // The status must be set before connecting: the bridge judges the connected unit by the status
  // it already holds and does not ask again for the action.
  connected.set_status(qiro::test::recovery_status());
  connect(connected);
  FakeUnit other("127.0.0.2");
  other.set_status(qiro::test::recovery_status());
  FakeUnit healthy("127.0.0.3");

  Json join = bridge_->zigbee_network_action(
      "join", Json::array({target(connected), target(other), target(healthy)}));
  EXPECT_EQ(join["error"], "[Error 316] Failed on 2 of 3 units");
  EXPECT_EQ(join["results"],
            (Json{{{"ip", "127.0.0.1"},
                   {"success", false},
                   {"error", "[Error 307] Network steering is not supported in Recovery Mode"}},
                  {{"ip", "127.0.0.2"},
                   {"success", false},
                   {"error", "[Error 307] Network steering is not supported in Recovery Mode"}},
                  {{"ip", "127.0.0.3"}, {"success", true}}}));

  // Leaving has its own error code and text, so the refusal is checked separately from the one for
  // joining.
  Json leave = bridge_->zigbee_network_action("leave", Json::array({target(other)}));
  EXPECT_EQ(leave["results"][0]["error"],
            "[Error 308] Network leave is not supported in Recovery Mode");

  // Only the status was asked of the unit in recovery; no action reached either.
  EXPECT_EQ(other.received_hex(), (Frames{STATUS_REQ, STATUS_REQ}));
  EXPECT_TRUE(other.wait_all_closed());
  bridge_->ping();
  ASSERT_TRUE(connected.wait_for(qiro::PKT_TYPE_BOOT_PING));
  // The ping is again the marker that shows no steer came before it on the active connection.
  EXPECT_EQ(connected.received_hex(), Frames{frame_hex(qiro::PKT_TYPE_BOOT_PING)});
  EXPECT_EQ(healthy.received_hex(), (Frames{STATUS_REQ, STEER}));
}

TEST_F(BridgeZigbee, SilentAndUnacknowledgingUnits) {
  FakeUnit silent;
  silent.silence(qiro::PKT_TYPE_STATUS_REQ);
  FakeUnit no_ack("127.0.0.2");
  // This unit answers the status request but not the steer, so it fails one step later than the
  // silent one and with a different error.
  no_ack.silence(qiro::PKT_TYPE_NETWORK_STEER);

  Json r = bridge_->zigbee_network_action("join", Json::array({target(silent), target(no_ack)}));
  EXPECT_EQ(r["error"], "[Error 316] Failed on 2 of 2 units");
  EXPECT_EQ(
      r["results"],
      (Json{{{"ip", "127.0.0.1"},
             {"success", false},
             {"error", "[Error 317] 127.0.0.1 did not report its status"}},
            {{"ip", "127.0.0.2"},
             {"success", false},
             {"error",
              "[Error 303] Trigger steer failed: Device did not acknowledge steer command"}}}));
  // Without a status no action is sent, and the request is not repeated. Both failure paths must
  // still close their connection.
  EXPECT_EQ(silent.received_hex(), Frames{STATUS_REQ});
  EXPECT_TRUE(silent.wait_all_closed());
  EXPECT_TRUE(no_ack.wait_all_closed());
}

TEST_F(BridgeZigbee, PeerActionsGoThroughTheConnectedUnit) {
  // No unit exists yet, so both operations have to fail on the missing connection. The empty array
  // stands for a call without arguments.
  for (const char* operation : {"steer_peer", "reset_peer_nvram"}) {
    EXPECT_EQ(qiro::app::OperationTable::instance().call(*bridge_, operation, Json::array()),
              (Json{{"success", false}, {"error", "[Error 101] Not connected to a device"}}));
  }

  FakeUnit unit;
  qiro::StatusResponse with_peer = qiro::test::normal_status();
  // The peer address travels as four raw bytes, C0 A8 01 14 for 192.168.1.20. The explicit length
  // keeps an address containing a zero byte from being cut short.
  with_peer.set_peer_ip(std::string("\xC0\xA8\x01\x14", 4));
  unit.set_status(with_peer);
  connect(unit);

  EXPECT_EQ(bridge_->steer_peer(), (Json{{"success", true}, {"peer_ip", "192.168.1.20"}}));
  EXPECT_EQ(bridge_->reset_peer_nvram(), (Json{{"success", true}, {"peer_ip", "192.168.1.20"}}));
  qiro::NetworkActionRequest reset;
  reset.set_action(qiro::ACTION_RESET_NVRAM);
  reset.set_target_ip(std::string("\xC0\xA8\x01\x14", 4));
  // Each peer action first reads the status afresh to learn the peer's address, then sends the
  // action with that address as target. The steer payload is therefore 8 bytes: 08 01 as for the
  // unit itself, then 1A 04 and the four address bytes.
  EXPECT_EQ(unit.received_hex(),
            (Frames{STATUS_REQ, "55 95 00 08 08 01 1A 04 C0 A8 01 14 A2", STATUS_REQ,
                    frame_hex(qiro::PKT_TYPE_RESET_NVRAM, reset.SerializeAsString())}));

  // The unit refuses to pass the action on.
  unit.set_ack_code(qiro::PKT_TYPE_NETWORK_STEER, qiro::STATUS_ERR_APPLY);
  // The 3 is the code from the unit's acknowledgement, passed through into the message.
  EXPECT_EQ(bridge_->steer_peer()["error"],
            "[Error 320] Permit Join on the peer unit failed: Steer for tunnel peer 192.168.1.20 "
            "rejected (status 3)");
}

TEST_F(BridgeZigbee, PeerActionsWithoutAPeerOrAReadableStatusSendNoAction) {
  FakeUnit unit;
  connect(unit);

  // A status without a peer address looks the same whether no peer is connected or the firmware
  // does not report one, so the message names both.
  EXPECT_EQ(bridge_->steer_peer(),
            (Json{{"success", false},
                  {"error",
                   "[Error 320] Permit Join on the peer unit failed: No tunnel peer is connected, "
                   "or the firmware is older than protocol 0.9.4; Steer not sent"}}));
  EXPECT_EQ(bridge_->reset_peer_nvram(),
            (Json{{"success", false},
                  {"error",
                   "[Error 319] Factory Reset of the peer unit failed: No tunnel peer is "
                   "connected, or the firmware is older than protocol 0.9.4; Factory reset not "
                   "sent"}}));

  // A status answer that does not decode is reported under the same prefix.
  unit.set_reply_payload(qiro::PKT_TYPE_STATUS_REQ, "\xFF\xFF\xFF");
  // Each FF byte announces that another byte of the same number follows, so the payload ends in
  // the middle of a field and cannot be parsed.
  Json r = bridge_->reset_peer_nvram();
  ASSERT_EQ(r.size(), 2u) << r.dump();
  EXPECT_EQ(r["success"], false);
  const std::string error = r["error"];
  const std::string prefix = "[Error 319] Factory Reset of the peer unit failed: ";
  EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
  EXPECT_GT(error.size(), prefix.size());

  // One status request per call and nothing after it: no action may go out without a known peer
  // address.
  EXPECT_EQ(unit.received_hex(), (Frames{STATUS_REQ, STATUS_REQ, STATUS_REQ}));
}

TEST_F(BridgeZigbee, SelectionOfSimulatedUnitsOnSeveralAddresses) {
  using qiro::test::UnitSim;
  UnitSim connected({"--quiet", "--no-discovery", "--no-network"});
  UnitSim second({"--quiet", "--no-discovery", "--no-network", "--bind", "127.0.0.2"});
  UnitSim recovering({"--quiet", "--no-discovery", "--bind", "127.0.0.3", "--recovery", "role"});
  Json c = bridge_->connect_bridge(connected.host(), connected.mgmt_port());
  ASSERT_EQ(c["success"], true) << c.dump();

  auto sim_target = [](const UnitSim& sim) {
    return Json{{"ip", sim.host()}, {"port", sim.mgmt_port()}};
  };
  Json r = bridge_->zigbee_network_action(
      "join", Json::array({sim_target(connected), sim_target(second), sim_target(recovering)}));
  EXPECT_EQ(
      r, (Json{{"success", false},
               {"error", "[Error 316] Failed on 1 of 3 units"},
               {"results",
                {{{"ip", connected.host()}, {"success", true}},
                 {{"ip", "127.0.0.2"}, {"success", true}},
                 {{"ip", "127.0.0.3"},
                  {"success", false},
                  {"error", "[Error 307] Network steering is not supported in Recovery Mode"}}}}}));

  // Both steered units left NO_NETWORK; the connection stayed the active one.
  Json status = bridge_->get_status();
  ASSERT_EQ(status["success"], true) << status.dump();
  // Only leaving NO_NETWORK is required, since the state reached after a steer is not fixed here.
  EXPECT_NE(status["status"]["network_state"], qiro::NET_STATE_NO_NETWORK);
  // The bridge has closed its own connection to this unit, so its state is read through a separate
  // client. The guard returned by enter() is held until the end of the test, past the status read.
  qiro::BridgeClient probe("127.0.0.2", second.mgmt_port(), 3.0);
  auto scope = probe.enter();
  auto second_status = probe.get_status();
  ASSERT_TRUE(second_status);
  EXPECT_NE(second_status->network_state, qiro::NET_STATE_NO_NETWORK);
}

}  // namespace
