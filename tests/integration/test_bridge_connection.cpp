// The bridge's connection lifecycle against the unit simulator and a scripted unit:
// the connect result, recovery units, every numbered failure, reconnecting, and a second
// unit that does not answer.
#include <gtest/gtest.h>

#include <future>

#include "integration/support/fake_unit.hpp"
#include "integration/support/stalled_listener.hpp"
#include "integration/support/unit_sim.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/socket.hpp"
#include "support/wait_until.hpp"
#include "unit/support/protocol_bridge_test_access.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

using qiro::test::FakeUnit;
using qiro::test::UnitSim;
using Access = ProtocolBridgeTestAccess;

// A payload no protobuf message parses: a field tag with an unterminated varint.
const qiro::Bytes UNDECODABLE("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11);

// Returns the keys in the order the object yields them. Tests compare the result with a vector,
// which makes the order and the absence of extra keys part of the expectation.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

// The complete shape of a failed result. Comparing a whole result with it also proves that no
// other key is present.
Json failure(const std::string& error) {
  return Json{{"success", false}, {"error", error}};
}

const std::string E101 = "[Error 101] Not connected to a device";
const std::string E103 =
    "[Error 103] Failed to receive valid status response from the QIRO unit (timed out or "
    "invalid frame)";

// A loopback port with nothing listening on it.
int closed_port() {
  // Binding to port 0 lets the system pick a free port. The socket never listens, so a connect to
  // that port is refused at once and does not run into a timeout.
  qiro::net::Socket socket = qiro::net::Socket::tcp();
  socket.bind("127.0.0.1", 0);
  return socket.local_endpoint().port;
}

// Each test gets its own bridge and settings directory, so the saved units start empty and the
// generation starts at 0; the counts expected below rely on both.
class BridgeConnection : public ::testing::Test {
 protected:
  // Declared before the bridge, which needs the path when it is built. Members are destroyed in
  // reverse order, so the directory also outlives the bridge.
  qiro::test::TempDir dir;
  ProtocolBridge bridge{dir.path() / "settings.json"};

  // Tests in which an answer stays away pass a shorter limit, because they have to wait it out.
  Json connect(const std::string& host, int port, double timeout = 1.0) {
    return bridge.connect_bridge(host, port, timeout);
  }
};

TEST_F(BridgeConnection, ConnectReturnsStatusConfigAndTelemetryAndRemembersTheUnit) {
  UnitSim sim({"--quiet", "--hostname", "lab-unit"});
  Json result = connect(sim.host(), sim.mgmt_port());
  ASSERT_EQ(result["success"], true) << result.dump();
  // Both the set of keys and their order are fixed here.
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"success", "host", "port", "status", "config", "telemetry"}));
  EXPECT_EQ(result["host"], sim.host());
  EXPECT_EQ(result["port"], sim.mgmt_port());
  EXPECT_EQ(result["status"]["hostname"], "lab-unit");
  EXPECT_EQ(result["status"]["model"], "QIRO Mg24");
  EXPECT_EQ(result["config"]["hostname"], "lab-unit");
  ASSERT_TRUE(result["telemetry"].is_object());
  EXPECT_TRUE(result["telemetry"].contains("ram_in_use_percent"));
  // One connection was installed on a fresh bridge, so the generation went from 0 to 1.
  EXPECT_EQ(Access::generation(bridge), 1);
  EXPECT_EQ(Access::active_host(bridge), sim.host());
  EXPECT_EQ(Access::active_port(bridge), sim.mgmt_port());

  // The queries now read from the unit.
  EXPECT_EQ(keys_of(bridge.get_status()), (std::vector<std::string>{"success", "status"}));
  // The unit's status does not change between the two reads, so the query must give the same
  // record that connecting returned.
  EXPECT_EQ(bridge.get_status()["status"], result["status"]);
  EXPECT_EQ(bridge.get_telemetry(true)["success"], true);
  EXPECT_EQ(bridge.get_config(), (Json{{"success", true}, {"config", result["config"]}}));

  // The unit is at the front of the saved units.
  Json saved = bridge.get_saved_devices();
  ASSERT_EQ(saved["success"], true);
  // Guards the index into the first entry below.
  ASSERT_FALSE(saved["devices"].empty());
  EXPECT_EQ(saved["devices"][0]["ip"], sim.host());
}

TEST_F(BridgeConnection, RecoveryUnitHasNoConfigAndIsNeverAskedForIt) {
  FakeUnit unit;
  unit.set_status(qiro::test::recovery_status());
  Json result = connect(unit.host(), unit.port());
  ASSERT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["status"]["is_recovery"], true);
  EXPECT_TRUE(result["config"].is_null());

  // The bridge refuses this from the stored status, without a request to the unit.
  EXPECT_EQ(bridge.get_config(),
            failure("[Error 207] NVM3 configuration is not supported in Recovery Mode"));
  // The record was never cleared, so this covers the frames sent while connecting as well as the
  // refused query above.
  for (const auto& r : unit.received()) EXPECT_NE(r.frame.type, qiro::PKT_TYPE_GET_CONFIG);
}

TEST_F(BridgeConnection, RecoveryUnitOfTheSimulator) {
  // The simulator can present recovery in three ways, and the bridge has to recognize each. The
  // bridge is shared by the rounds while the simulator ends with its own, so from the second round
  // on, connecting also replaces a connection whose unit is already gone.
  for (const char* variant : {"role", "state", "boot"}) {
    SCOPED_TRACE(variant);
    UnitSim sim({"--quiet", "--recovery", variant});
    Json result = connect(sim.host(), sim.mgmt_port());
    ASSERT_EQ(result["success"], true) << result.dump();
    EXPECT_TRUE(result["config"].is_null());
    EXPECT_EQ(bridge.get_config()["error"],
              "[Error 207] NVM3 configuration is not supported in Recovery Mode");
  }
}

TEST_F(BridgeConnection, QueriesWithoutAConnectionGive101) {
  EXPECT_EQ(bridge.get_status(), failure(E101));
  EXPECT_EQ(bridge.get_telemetry(), failure(E101));
  EXPECT_EQ(bridge.get_config(), failure(E101));
}

// Shows where the two codes divide: 103 means that no status came back within the limit, while 102
// covers a refused connection and any reply that cannot be decoded. The bridge is shared by all
// cases, so the final check covers every failure at once.
TEST_F(BridgeConnection, FailedConnectsAreNumberedAndLeaveNothingActive) {
  {
    SCOPED_TRACE("refused");
    Json result = connect("127.0.0.1", closed_port());
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"success", "error"}));
    // Only the prefix is compared, because the rest is the text of the underlying error.
    EXPECT_EQ(result["error"].get<std::string>().rfind("[Error 102] Connection error: ", 0), 0u)
        << result.dump();
  }
  {
    SCOPED_TRACE("status unanswered");
    UnitSim sim({"--quiet", "--silent", "status"});
    EXPECT_EQ(connect(sim.host(), sim.mgmt_port(), 0.5), failure(E103));
  }
  struct Case {
    const char* name;
    unsigned request;
  };
  // A garbled configuration or telemetry reply fails the whole connect, although an unanswered one
  // does not; see UnansweredConfigOrTelemetryStillConnects.
  for (const Case& c : {Case{"status undecodable", qiro::PKT_TYPE_STATUS_REQ},
                        Case{"config undecodable", qiro::PKT_TYPE_GET_CONFIG},
                        Case{"telemetry undecodable", qiro::PKT_TYPE_TELEMETRY_REQ}}) {
    SCOPED_TRACE(c.name);
    FakeUnit unit;
    unit.set_reply_payload(c.request, UNDECODABLE);
    Json result = connect(unit.host(), unit.port());
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"success", "error"}));
    EXPECT_EQ(result["error"].get<std::string>().rfind("[Error 102] Connection error: ", 0), 0u)
        << result.dump();
    // The new client is closed again.
    EXPECT_TRUE(unit.wait_all_closed(std::chrono::seconds(3)));
  }
  EXPECT_EQ(bridge.get_status(), failure(E101));
}

TEST_F(BridgeConnection, AHostWithANulCharacterIsAnAddressError) {
  FakeUnit unit;
  const std::string host = std::string("127.0.0.1") + '\0' + ".evil.example";
  EXPECT_EQ(
      connect(host, unit.port()),
      (Json{{"success", false},
            {"error", "[Error 102] Connection error: host must not contain a NUL character"}}));
  // Shows that the host was refused before any connection was made; a name cut at the NUL would
  // have reached this unit.
  EXPECT_EQ(unit.connections_accepted(), 0);
  EXPECT_EQ(bridge.get_saved_devices()["devices"], Json::array());
}

TEST_F(BridgeConnection, AClientTheBridgeLetGoOfNeverReconnects) {
  FakeUnit unit;
  ASSERT_EQ(connect(unit.host(), unit.port())["success"], true);
  // A worker (a firmware update, say) still holds the connection it started on.
  const auto held = Access::active_client(bridge);
  ASSERT_EQ(bridge.disconnect_bridge()["success"], true);
  // The command must give up with no reply. Opening a new connection here would bring back a link
  // that the user has closed.
  EXPECT_EQ(held->send_cmd(qiro::PKT_TYPE_STATUS_REQ, {}, qiro::PKT_TYPE_STATUS_RESP, 0.3),
            std::nullopt);
  EXPECT_EQ(unit.connections_accepted(), 1);

  // Replacing the connection lets go of the old one just the same.
  ASSERT_EQ(connect(unit.host(), unit.port())["success"], true);
  const auto replaced = Access::active_client(bridge);
  ASSERT_EQ(connect(unit.host(), unit.port())["success"], true);
  EXPECT_EQ(replaced->send_cmd(qiro::PKT_TYPE_STATUS_REQ, {}, qiro::PKT_TYPE_STATUS_RESP, 0.3),
            std::nullopt);
  // One connection from the first half and two from this one; neither of the released clients
  // added another.
  EXPECT_EQ(unit.connections_accepted(), 3);
}

TEST_F(BridgeConnection, UnansweredConfigOrTelemetryStillConnects) {
  // The two requests are converted to unsigned so that the list has a single element type.
  for (unsigned request :
       {unsigned{qiro::PKT_TYPE_GET_CONFIG}, unsigned{qiro::PKT_TYPE_TELEMETRY_REQ}}) {
    SCOPED_TRACE(request);
    FakeUnit unit;
    unit.silence(request);
    Json result = connect(unit.host(), unit.port(), 0.5);
    ASSERT_EQ(result["success"], true) << result.dump();
    // Checked in both directions: the record is null exactly when its own request was silenced, so
    // one missing answer does not cost the other record.
    EXPECT_EQ(result["config"].is_null(), request == qiro::PKT_TYPE_GET_CONFIG);
    EXPECT_EQ(result["telemetry"].is_null(), request == qiro::PKT_TYPE_TELEMETRY_REQ);
  }
}

TEST_F(BridgeConnection, QueriesOfAConnectedUnitReportTimeoutsAndFailures) {
  FakeUnit unit;
  ASSERT_EQ(connect(unit.host(), unit.port(), 0.5)["success"], true);

  // Silenced only after connecting, which needs an answer to the status request.
  unit.silence(qiro::PKT_TYPE_STATUS_REQ);
  unit.silence(qiro::PKT_TYPE_GET_CONFIG);
  unit.silence(qiro::PKT_TYPE_TELEMETRY_REQ);
  // For each query the timeout has its own code, and the next number up stands for a failed query:
  // 201 and 202, 203 and 204, 205 and 206.
  EXPECT_EQ(bridge.get_status(), failure("[Error 201] Timeout querying status"));
  EXPECT_EQ(bridge.get_config(), failure("[Error 203] Timeout querying config"));
  EXPECT_EQ(bridge.get_telemetry(), failure("[Error 205] Timeout querying telemetry"));

  struct Case {
    unsigned request;
    std::function<Json()> query;
    const char* prefix;
  };
  const Case cases[] = {
      {qiro::PKT_TYPE_STATUS_REQ, [&] { return bridge.get_status(); },
       "[Error 202] Status query failed: "},
      {qiro::PKT_TYPE_GET_CONFIG, [&] { return bridge.get_config(); },
       "[Error 204] Config query failed: "},
      {qiro::PKT_TYPE_TELEMETRY_REQ, [&] { return bridge.get_telemetry(); },
       "[Error 206] Telemetry query failed: "},
  };
  // A fresh unit is needed because the first one is silent by now; connecting to it replaces the
  // first connection.
  FakeUnit garbled;
  ASSERT_EQ(connect(garbled.host(), garbled.port(), 0.5)["success"], true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Set after connecting, since an undecodable reply during the connect would have failed it.
    garbled.set_reply_payload(c.request, UNDECODABLE);
    Json result = c.query();
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"success", "error"}));
    EXPECT_EQ(result["error"].get<std::string>().rfind(c.prefix, 0), 0u) << result.dump();
    // Some description of the failure must follow the prefix.
    EXPECT_GT(result["error"].get<std::string>().size(), std::string(c.prefix).size());
  }
  // The connection stays active through all of it.
  EXPECT_NE(Access::active_client(bridge), nullptr);
}

TEST_F(BridgeConnection, ReconnectingToTheActiveUnitClosesTheOldConnectionFirst) {
  FakeUnit unit;
  ASSERT_EQ(connect(unit.host(), unit.port())["success"], true);
  auto first = Access::active_client(bridge);
  ASSERT_EQ(connect(unit.host(), unit.port())["success"], true);
  // `first` still holds the old client, so its address cannot have been reused and different
  // pointers really mean different clients.
  EXPECT_NE(Access::active_client(bridge), first);
  EXPECT_FALSE(first->has_socket());
  EXPECT_EQ(unit.connections_accepted(), 2);
  // Closing the old one and installing the new one each count.
  EXPECT_EQ(Access::generation(bridge), 3);

  // A failed reconnect leaves the bridge unconnected.
  unit.silence(qiro::PKT_TYPE_STATUS_REQ);
  EXPECT_EQ(connect(unit.host(), unit.port(), 0.5), failure(E103));
  // Closing the old connection raised the count from 3 to 4, and the failed attempt installed
  // nothing that would raise it again. With the same unit, the old connection is given up before
  // the new one has proved itself.
  EXPECT_EQ(Access::generation(bridge), 4);
  EXPECT_EQ(Access::active_status(bridge), nullptr);
  EXPECT_EQ(bridge.get_status(), failure(E101));
}

TEST_F(BridgeConnection, ASecondUnitThatDoesNotAnswerLeavesTheFirstActive) {
  UnitSim first({"--quiet", "--hostname", "first-unit"});
  ASSERT_EQ(connect(first.host(), first.mgmt_port())["success"], true);
  UnitSim silent({"--quiet", "--silent", "status"});
  // This address is not the active one, so the first connection is kept until the new unit has
  // answered.
  EXPECT_EQ(connect(silent.host(), silent.mgmt_port(), 0.5), failure(E103));
  EXPECT_EQ(connect("127.0.0.1", closed_port())["success"], false);

  // Neither failed attempt touched the active connection, so the count still stands at the one
  // successful connect.
  EXPECT_EQ(Access::generation(bridge), 1);
  EXPECT_EQ(Access::active_host(bridge), first.host());
  // A real query over the old connection, which shows that it still works and is not merely still
  // recorded.
  Json status = bridge.get_status();
  ASSERT_EQ(status["success"], true) << status.dump();
  EXPECT_EQ(status["status"]["hostname"], "first-unit");

  // A second unit that does answer replaces the first, whose connection is closed.
  auto previous = Access::active_client(bridge);
  FakeUnit other;
  ASSERT_EQ(connect(other.host(), other.port())["success"], true);
  EXPECT_FALSE(previous->has_socket());
  EXPECT_EQ(Access::active_port(bridge), other.port());
}

TEST_F(BridgeConnection, ConnectIsRefusedWhileARestartRuns) {
  FakeUnit unit;
  ASSERT_EQ(connect(unit.host(), unit.port())["success"], true);
  auto active = Access::active_client(bridge);
  // Sets the flag directly, so the test needs no real restart and no timing.
  Access::set_restart_in_progress(bridge, true);
  EXPECT_EQ(connect(unit.host(), unit.port()),
            failure("[Error 313] Cannot change connection while the unit is restarting"));
  EXPECT_EQ(Access::active_client(bridge), active);
  // The refusal comes before any socket is opened: the unit saw only the first connect.
  EXPECT_EQ(unit.connections_accepted(), 1);
  Access::set_restart_in_progress(bridge, false);
}

TEST_F(BridgeConnection, DisconnectAlwaysSucceedsAndRaisesTheGeneration) {
  EXPECT_EQ(bridge.disconnect_bridge(), (Json{{"success", true}}));
  // Disconnecting raises the generation even when nothing was connected.
  EXPECT_EQ(Access::generation(bridge), 1);

  FakeUnit unit;
  ASSERT_EQ(connect(unit.host(), unit.port())["success"], true);
  // Puts an image into the cache so that the check below can show that disconnecting drops it.
  Access::cached_online_gbl(bridge).store(std::make_shared<const qiro::Bytes>("image"));
  auto client = Access::active_client(bridge);
  EXPECT_EQ(bridge.disconnect_bridge(), (Json{{"success", true}}));
  // The idle disconnect, the connect and this disconnect each count once: 1 + 1 + 1 = 3.
  EXPECT_EQ(Access::generation(bridge), 3);
  EXPECT_FALSE(client->has_socket());
  EXPECT_EQ(Access::active_host(bridge), "");
  EXPECT_EQ(Access::active_port(bridge), unit.port());  // kept for the page
  EXPECT_EQ(Access::active_status(bridge), nullptr);
  EXPECT_EQ(Access::cached_online_gbl(bridge).load(), nullptr);
  EXPECT_EQ(bridge.get_status(), failure(E101));
}

// A connect with a limit no unit needs, to a unit that never answers: the limit is cut to the
// bound, and a disconnect ends the attempt at once, whether it waits for the TCP handshake
// (an address where nothing answers) or for the status.
TEST_F(BridgeConnection, ADisconnectEndsAConnectInProgressWhateverItsLimit) {
  UnitSim silent({"--quiet", "--silent", "status"});
  qiro::test::StalledListener stalled;
  struct Case {
    const char* name;
    std::string host;
    int port;
    double timeout;
  };
  // Both limits are far beyond any useful wait, and 1e308 is close to the largest double, so it
  // could not be converted to clock ticks without first being cut to the bound.
  for (const Case& c : {Case{"no status", silent.host(), silent.mgmt_port(), 1e9},
                        Case{"no handshake", stalled.host(), stalled.port(), 1e308}}) {
    SCOPED_TRACE(c.name);
    // The connect blocks, so it runs on its own thread. The future's destructor waits for that
    // thread, which keeps the captured references valid even when an assertion ends the test
    // early.
    auto connecting =
        std::async(std::launch::async, [&] { return connect(c.host, c.port, c.timeout); });
    std::shared_ptr<qiro::BridgeClient> client;
    // Disconnecting before the attempt is registered would find nothing to end, so the test waits
    // for the client to appear and keeps a reference to it.
    ASSERT_TRUE(qiro::test::wait_until(
        [&] { return (client = Access::connecting_client(bridge)) != nullptr; },
        std::chrono::seconds(30)));
    EXPECT_EQ(client->timeout, MAX_CONNECT_TIMEOUT);

    EXPECT_EQ(bridge.disconnect_bridge(), Json({{"success", true}}));
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The text names the disconnect as the cause, which tells this ending apart from a timeout or
    // a refused connection.
    EXPECT_EQ(connecting.get(),
              failure("[Error 102] Connection error: connecting was ended by a disconnect"));
    EXPECT_EQ(Access::active_client(bridge), nullptr);
  }
}

TEST_F(BridgeConnection, UnitLogLinesReachTheHistory) {
  // At one line every 0.1 s the two lines needed below take about 0.2 s, well within the deadline
  // of 3 s.
  UnitSim sim({"--quiet", "--log-interval", "0.1"});
  ASSERT_EQ(connect(sim.host(), sim.mgmt_port())["success"], true);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  Json logs;
  // Log lines arrive unasked, so the history is polled until it holds two lines; the deadline
  // keeps a silent unit from hanging the test.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    logs = bridge.get_logs()["logs"];
  } while (logs.size() < 2 && std::chrono::steady_clock::now() < deadline);
  // Asserted because the checks below index the first line.
  ASSERT_GE(logs.size(), 2u);
  EXPECT_TRUE(logs[0].is_string());
  EXPECT_FALSE(logs[0].get<std::string>().empty());
}

}  // namespace
}  // namespace qiro::app
