// The real `qiro` command line against simulated units: each command's main path through
// --json (parsed, never compared as text), the failures an operation reports (exit 1 with the
// bridge's message), usage errors (exit 2, one line, no connection opened), Ctrl+C on the
// streams (exit 130), the settings file left alone with --no-save, and a scan inside a
// private network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "integration/support/cli_process.hpp"
#include "integration/support/netns.hpp"
#include "integration/support/unit_sim.hpp"
#include "qiro/socket.hpp"
#include "support/wait_until.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Each test gets its own fixture and with it a fresh `home`, which is passed to every process the
// test starts. A unit saved by one test therefore can't turn up in another, while several runs
// within one test share what they saved.
class Cli : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so a build without the
  // program reports skipped tests and not failures.
  void SetUp() override {
    if (CliProcess::binary_path().empty()) GTEST_SKIP() << "QIRO_CLI_BIN is not set";
  }

  // Builds the HOST argument in its `address:port` form. The port is asked of the simulator, so no
  // test depends on a fixed number.
  static std::string address_of(const UnitSim& sim) {
    return sim.host() + ":" + std::to_string(sim.mgmt_port());
  }

  // Runs a command to its end and returns status and output together. Tests that read output while
  // the program runs, or interrupt it, use CliProcess directly; those that need a namespace call
  // run_cli themselves.
  CliResult run(std::vector<std::string> args) { return run_cli(home.path(), std::move(args)); }

  // The fixture outlives the locals of the test body, so simulators and CliProcess objects are
  // destroyed before this folder is.
  TempDir home;
};

// Opened in binary so that two reads can be compared byte for byte with no line-end translation. A
// file that can't be opened gives an empty string and no error, so a caller has to check the
// content before relying on a comparison.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(Cli, VersionAndHelpEndAtOnceWithSuccess) {
  const CliResult version = run({"--version"});
  EXPECT_EQ(version.status, 0) << version.dump();
  // Searching backwards from position 0 can match at position 0 alone, so this is a prefix test.
  // The version number after the prefix is left open and a new release doesn't break the test.
  EXPECT_EQ(version.out.rfind("qiro ", 0), 0u) << version.dump();
  EXPECT_TRUE(version.err.empty()) << version.dump();

  const CliResult help = run({"--help"});
  EXPECT_EQ(help.status, 0) << help.dump();
  for (const char* command :
       {"scan", "saved", "status", "telemetry", "logs", "config", "set", "net", "rpc"}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << command << "\n" << help.dump();
  }
}

// A listener stands where a unit would: after every wrong command line it has not seen a
// single connection. The last, valid, command line shows that the check sees one.
TEST_F(Cli, UsageErrorsExitTwoWithOneLineBeforeAnyConnection) {
  // Port 0 lets the system pick a free port. Once the socket listens, the system completes
  // incoming connections and queues them without an accept, so a connection leaves a trace here
  // even after its client has ended.
  net::Socket listener = net::Socket::tcp();
  listener.bind("127.0.0.1", 0);
  listener.listen(8);
  const std::string host = "127.0.0.1:" + std::to_string(listener.local_endpoint().port);

  struct Case {
    std::vector<std::string> args;
    std::string names;  // a piece of the message that names what is wrong
  };
  // Several values sit just past a limit: 31 against a maximum of 30, a hostname of 32 characters
  // against 31, a prefix of 33 against 32, port 70000 against 65535. Moving a limit in the program
  // means moving its case here too. The pair with an empty list stands for a command line with no
  // command.
  const std::vector<Case> cases{
      {{"bogus"}, "bogus"},
      {{}, "a command is required"},
      {{"status"}, "HOST is required"},
      {{"status", "--frobnicate", host}, "--frobnicate"},
      {{"status", "192.168.1"}, "invalid host '192.168.1'"},
      {{"status", "unit.local"}, "invalid host 'unit.local'"},
      {{"status", "127.0.0.1:70000"}, "invalid port in host '127.0.0.1:70000'"},
      {{"status", "127.0.0.1:"}, "invalid port"},
      {{"config", host, "extra"}, "extra"},
      {{"set", host}, "SETTINGS is required"},
      {{"set", host, "hostname"}, "'hostname': expected KEY=VALUE"},
      {{"set", host, "colour=red"}, "unknown key 'colour'"},
      {{"set", host, "tx-power=31"}, "'tx-power=31': expected -30 to 30"},
      {{"set", host, "tx-power=ten"}, "expected an integer"},
      {{"set", host, "mode=bridge"}, "expected local or remote"},
      {{"set", host, "role=leader"}, "expected coordinator or router"},
      {{"set", host, "master-ip=10.0.0"}, "'master-ip=10.0.0'"},
      {{"set", host, "hostname=" + std::string(32, 'a')}, "at most 31 characters"},
      {{"set", host, "role=router", "role=coordinator"}, "more than once"},
      {{"net", host}, "--dhcp or --static"},
      {{"net", host, "--dhcp", "--static", "10.0.0.2/24"}, "excludes"},
      {{"net", host, "--static", "10.0.0.2"}, "'10.0.0.2'"},
      {{"net", host, "--static", "10.0.0.2/33"}, "'10.0.0.2/33'"},
      {{"net", host, "--static", "10.0.0.2/24", "--dns", "dns.example"}, "--dns"},
      {{"net", host, "--gateway", "10.0.0.1"}, "--gateway requires --static"},
      {{"scan", "--timeout", "0"}, "--timeout"},
      {{"scan", "--targets", "10.0.0.0/8"}, "10.0.0.0/8"},
      {{"scan", "--targets", "10.0.0.1,nowhere"}, "nowhere"},
      {{"telemetry", host, "--watch", "0"}, "--watch"},
  };
  for (const Case& c : cases) {
    std::string line;
    // Joins the arguments for the failure trace, since the cases have no names of their own: the
    // third one reads "status ".
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // The option goes before the command, as it applies to the whole program. The case without
    // arguments thus runs as `qiro --no-save` and must still ask for a command.
    std::vector<std::string> args{"--no-save"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = run(args);
    EXPECT_EQ(r.status, 2) << r.dump();
    EXPECT_TRUE(r.out.empty()) << r.dump();
    // One newline in all means one line of error text: a usage summary printed after the message
    // would raise the count and fail here.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.dump();
    EXPECT_EQ(r.err.rfind("qiro: ", 0), 0u) << r.dump();
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.dump();
  }
  // A timeout of 0 looks at the queue without waiting. That is enough because each run has already
  // ended, so a connection it made to this loopback port would be queued by now. One look after
  // the loop covers all the cases.
  EXPECT_TRUE(net::poll_readable({&listener}, 0).empty()) << "a usage error opened a connection";

  // The listener never answers: the status read gives up, and the connection was made.
  const CliResult valid = run({"--no-save", "status", host});
  // Status 1 and not 2: the command line was right and the operation failed, as the connection
  // opened but no reply came.
  EXPECT_EQ(valid.status, 1) << valid.dump();
  EXPECT_FALSE(net::poll_readable({&listener}, 0).empty());
}

// These runs leave out --no-save on purpose, as the saved list is part of what is checked. They
// also put --json after the command in one place and before it in another, so both positions have
// to work.
TEST_F(Cli, StatusAsJsonAndTheUnitIsSaved) {
  UnitSim sim({"--quiet", "--hostname", "cli-unit"});
  const CliResult r = run({"status", address_of(sim), "--json"});
  ASSERT_EQ(r.status, 0) << r.dump();
  const Json doc = r.json();
  EXPECT_EQ(doc["host"], sim.host());
  EXPECT_EQ(doc["port"], sim.mgmt_port());
  EXPECT_EQ(doc["status"]["hostname"], "cli-unit");
  EXPECT_EQ(doc["status"]["firmware_version"], "1.2.0");
  // Checked for its type alone: a 0 or 1, or a string, would break a reader that expects true or
  // false.
  EXPECT_TRUE(doc["status"]["is_recovery"].is_boolean());

  // The table says the same to a reader.
  const CliResult table = run({"status", address_of(sim)});
  ASSERT_EQ(table.status, 0) << table.dump();
  EXPECT_NE(table.out.find("cli-unit"), std::string::npos) << table.dump();

  const CliResult saved = run({"--json", "saved"});
  ASSERT_EQ(saved.status, 0) << saved.dump();
  const Json units = saved.json()["units"];
  // Two status runs have reached the same address by now, and the list must still hold one entry:
  // contacting a known unit again adds no second one.
  ASSERT_EQ(units.size(), 1u) << saved.dump();
  EXPECT_EQ(units[0]["ip"], sim.host());
  EXPECT_EQ(units[0]["port"], sim.mgmt_port());
  EXPECT_EQ(units[0]["hostname"], "cli-unit");
}

TEST_F(Cli, NoSaveLeavesTheSettingsFileAsItWas) {
  UnitSim first({"--quiet", "--hostname", "first"});
  UnitSim second({"--quiet", "--hostname", "second"});
  const auto settings = home.path() / "chosen.json";
  // This run has no --no-save, so it creates the settings file that the rest of the test compares
  // against.
  ASSERT_EQ(run({"--settings", settings.string(), "status", address_of(first)}).status, 0);
  const std::string before = file_text(settings);
  // Without this check a missing file would read as an empty string both times, and the comparison
  // below would pass without proving anything.
  ASSERT_NE(before.find("first"), std::string::npos) << before;

  const CliResult r =
      run({"--settings", settings.string(), "--no-save", "--json", "status", address_of(second)});
  ASSERT_EQ(r.status, 0) << r.dump();
  // The whole text is compared, not just the units, so a rewrite with the same units but other
  // formatting or extra fields fails as well.
  EXPECT_EQ(file_text(settings), before);
  // The private copy started from the real file.
  const CliResult saved = run({"--settings", settings.string(), "--no-save", "--json", "saved"});
  ASSERT_EQ(saved.status, 0) << saved.dump();
  EXPECT_EQ(saved.json()["units"][0]["hostname"], "first");
  // Without --settings the window's default file is used, and --no-save creates none.
  ASSERT_EQ(run({"--no-save", "status", address_of(first)}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "QIRO-Config" / "settings.json"));
}

// All commands but the first go to a simulator in recovery mode, which can be reached but for
// which these operations are refused. The expected texts carry error numbers, so renumbering or
// rewording a message has to be followed here.
TEST_F(Cli, FailedOperationsExitOneWithTheBridgesMessage) {
  UnitSim recovery({"--quiet", "--recovery", "role"});
  // A port where nothing listens: one that was just given up.
  int closed_port = 0;
  {
    // Binding to port 0 reserves a free number without listening on it. The inner block ends the
    // socket's life before any command runs, which leaves a port that was free a moment ago.
    net::Socket probe = net::Socket::tcp();
    probe.bind("127.0.0.1", 0);
    closed_port = probe.local_endpoint().port;
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the bridge's text; a trailing ": " stands for the library's reason
  };
  const std::string unit = address_of(recovery);
  const std::vector<Case> cases{
      {{"status", "127.0.0.1:" + std::to_string(closed_port)}, "[Error 102] Connection error: "},
      {{"config", unit}, "[Error 207] NVM3 configuration is not supported in Recovery Mode"},
      {{"set", unit, "tx-power=5"},
       "[Error 306] TX Power setting is not supported in Recovery Mode"},
      {{"set", unit, "role=router"},
       "[Error 305] Role switching is not supported in Recovery Mode"},
      {{"set", unit, "hostname=x"},
       "[Error 207] NVM3 configuration is not supported in Recovery Mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args{"--no-save", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = run(args);
    EXPECT_EQ(r.status, 1) << r.dump();
    // Even with --json a failed operation writes nothing to standard output, so a script that
    // parses it gets no partial document.
    EXPECT_TRUE(r.out.empty()) << r.dump();
    // The last character picks the comparison. "[Error 102] Connection error: " ends in a space,
    // so just the beginning must match, because the reason after it comes from the system and
    // differs between platforms. The other messages are fixed and must match whole, with their
    // newline.
    if (c.message.back() == ' ') {
      EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.dump();
    } else {
      EXPECT_EQ(r.err, c.message + "\n") << r.dump();
    }
  }
}

// The simulator is started with a hostname and power of the test's choosing, so the values checked
// must have come from the unit. The power is compared with the number 7, which the string "7"
// would not equal.
TEST_F(Cli, ConfigAsJson) {
  UnitSim sim({"--quiet", "--hostname", "stored-name", "--tx-power", "7"});
  const CliResult r = run({"--no-save", "--json", "config", address_of(sim)});
  ASSERT_EQ(r.status, 0) << r.dump();
  const Json config = r.json()["config"];
  EXPECT_EQ(config["hostname"], "stored-name");
  EXPECT_EQ(config["tx_power_dbm"], 7);
  // The simulator was given no mode, so this is the one it starts with; the set test below changes
  // it to REMOTE.
  EXPECT_EQ(config["bridge_mode_name"], "MASTER");
}

TEST_F(Cli, SetSendsEachKeyAndReadsItBack) {
  UnitSim sim({"--quiet"});
  const std::string unit = address_of(sim);
  // The spaces around the hostname are there to be trimmed: " garage " must arrive as "garage".
  // The mode and role are typed in lower case and reported in upper case.
  const CliResult r = run({"--no-save", "--json", "set", unit, "hostname= garage ", "mode=remote",
                           "master-ip=10.9.8.7", "tx-power=-5", "role=router"});
  ASSERT_EQ(r.status, 0) << r.dump();
  const Json changes = r.json()["changes"];
  ASSERT_EQ(changes.size(), 5u) << r.dump();
  // Held as JSON values so that types count: tx-power must come back as the number -5, not as
  // text. The order is that of the command line, because the loop compares by index.
  const std::vector<std::pair<std::string, Json>> expected{{"hostname", "garage"},
                                                           {"mode", "REMOTE"},
                                                           {"master-ip", "10.9.8.7"},
                                                           {"tx-power", -5},
                                                           {"role", "ROUTER"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(changes[i]["key"], expected[i].first);
    EXPECT_EQ(changes[i]["requested"], expected[i].second);
    // `requested` is what the command understood and `read_back` what the unit reported
    // afterwards. Checking both tells a parsing error from a change that didn't take effect.
    EXPECT_EQ(changes[i]["read_back"], expected[i].second);
    EXPECT_EQ(changes[i]["matches"], true);
  }
  // Another run reads what the unit kept.
  const Json config = run({"--no-save", "--json", "config", unit}).json()["config"];
  EXPECT_EQ(config["hostname"], "garage");
  // The setting typed as master-ip appears in the configuration as target_ip. Power and role are
  // checked through status below.
  EXPECT_EQ(config["target_ip"], "10.9.8.7");
  EXPECT_EQ(config["bridge_mode_name"], "REMOTE");
  const Json status = run({"--no-save", "--json", "status", unit}).json()["status"];
  EXPECT_EQ(status["tx_power_dbm"], -5);
  EXPECT_EQ(status["role_name"], "ROUTER");

  // The Master IP alone keeps the stored mode.
  const CliResult master = run({"--no-save", "--json", "set", unit, "master-ip=10.9.8.6"});
  ASSERT_EQ(master.status, 0) << master.dump();
  const Json after = run({"--no-save", "--json", "config", unit}).json()["config"];
  EXPECT_EQ(after["target_ip"], "10.9.8.6");
  EXPECT_EQ(after["bridge_mode_name"], "REMOTE");
}

// A unit that acknowledges a change but keeps its old value fails the command, which names
// the setting; the others that did change are reported as matching.
TEST_F(Cli, SetFailsWhenTheUnitReadsBackAnotherValue) {
  UnitSim sim({"--quiet", "--tx-power", "10", "--ignore", "tx-power"});
  const CliResult r =
      run({"--no-save", "--json", "set", address_of(sim), "tx-power=4", "role=router"});
  // Unlike a refused operation, this failure still prints its JSON document: the exit status says
  // that something went wrong and the document says which change it was.
  EXPECT_EQ(r.status, 1) << r.dump();
  const Json changes = r.json()["changes"];
  ASSERT_EQ(changes.size(), 2u) << r.dump();
  EXPECT_EQ(changes[0]["key"], "tx-power");
  // The unit started at 10 and was asked for 4, so reading 10 shows that the value comes from the
  // unit and isn't the request repeated.
  EXPECT_EQ(changes[0]["read_back"], 10);
  EXPECT_EQ(changes[0]["matches"], false);
  EXPECT_EQ(changes[1]["matches"], true);
  EXPECT_NE(r.err.find("tx-power reads back as 10, not 4"), std::string::npos) << r.dump();
}

TEST_F(Cli, NetSetsStaticAddressingThenDhcpAndReadsThemBack) {
  UnitSim sim({"--quiet"});
  const std::string unit = address_of(sim);
  const CliResult fixed = run({"--no-save", "--json", "net", unit, "--static", "10.1.2.3/16",
                               "--gateway", "10.1.0.1", "--dns", "10.1.0.2"});
  ASSERT_EQ(fixed.status, 0) << fixed.dump();
  // Collected by key so that the order of the changes doesn't matter. A key that was not reported
  // yields a null value, which fails its comparison below instead of throwing.
  std::map<std::string, Json> read_back;
  // Kept in a variable because the loop ranges over a part of it. Before C++23, ranging over a
  // part of a temporary would leave the loop reading a destroyed document.
  const Json doc = fixed.json();
  for (const Json& change : doc["changes"]) {
    EXPECT_EQ(change["matches"], true) << change.dump();
    read_back[change["key"].get<std::string>()] = change["read_back"];
  }
  EXPECT_EQ(read_back["ip-mode"], "STATIC");
  EXPECT_EQ(read_back["ip"], "10.1.2.3");
  EXPECT_EQ(read_back["netmask"], "255.255.0.0");
  EXPECT_EQ(read_back["gateway"], "10.1.0.1");
  EXPECT_EQ(read_back["dns"], "10.1.0.2");

  const CliResult dhcp = run({"--no-save", "--json", "net", unit, "--dhcp"});
  ASSERT_EQ(dhcp.status, 0) << dhcp.dump();
  const Json changes = dhcp.json()["changes"];
  // Switching to DHCP reports the mode alone, without entries for the address, gateway or DNS that
  // were set before.
  ASSERT_EQ(changes.size(), 1u) << dhcp.dump();
  EXPECT_EQ(changes[0]["read_back"], "DHCP");
  EXPECT_EQ(run({"--no-save", "--json", "config", unit}).json()["config"]["ip_mode_name"], "DHCP");
}

TEST_F(Cli, TelemetryOnceAndWatchedUntilCtrlC) {
  UnitSim sim({"--quiet"});
  const CliResult once = run({"--no-save", "--json", "telemetry", address_of(sim)});
  ASSERT_EQ(once.status, 0) << once.dump();
  EXPECT_TRUE(once.json()["telemetry"]["uptime_sec"].is_number()) << once.dump();

  // Placed after the single read, so that part is still exercised where a child can't be
  // interrupted.
  if (!can_interrupt_children()) GTEST_SKIP() << "no SIGINT for a child on this platform";
  CliProcess watch(home.path(),
                   {"--no-save", "--json", "telemetry", address_of(sim), "--watch", "0.5"});
  // A second sample shows that the command repeats and didn't stop after its first reading.
  for (int sample = 0; sample < 2; ++sample) {
    const auto line = watch.read_line(10s);
    // The message after << is evaluated just when the assertion fails, so finish() ends the
    // process early in that case alone and a good run goes on.
    ASSERT_TRUE(line) << watch.finish(0ms).dump();
    const Json doc = Json::parse(*line);
    EXPECT_EQ(doc["port"], sim.mgmt_port());
    EXPECT_TRUE(doc["telemetry"]["rx_packets"].is_number()) << *line;
  }
  watch.interrupt();
  const CliResult ended = watch.finish(10s);
  // 130 is the shell convention for an end by Ctrl+C: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(ended.status, 130) << ended.dump();
}

TEST_F(Cli, LogsFollowStreamsJsonLinesUntilCtrlC) {
  if (!can_interrupt_children()) GTEST_SKIP() << "no SIGINT for a child on this platform";
  // A line every 0.1 s keeps the three reads below far from their 10 s limit.
  UnitSim sim({"--quiet", "--log-interval", "0.1"});
  CliProcess follow(home.path(), {"--no-save", "--json", "logs", address_of(sim), "--follow"});
  for (int n = 0; n < 3; ++n) {
    const auto line = follow.read_line(10s);
    ASSERT_TRUE(line) << follow.finish(0ms).dump();
    const Json entry = Json::parse(*line);
    EXPECT_NE(entry["text"].get<std::string>().find("heartbeat"), std::string::npos) << *line;
    EXPECT_TRUE(entry["timestamp"].is_number()) << *line;
  }
  follow.interrupt();
  const CliResult ended = follow.finish(10s);
  EXPECT_EQ(ended.status, 130) << ended.dump();
  // Every line of the stream is JSON, to the last.
  EXPECT_NO_THROW(ended.json_lines()) << ended.dump();
}

TEST_F(Cli, LogsWithoutFollowEndsWithTheLinesSoFar) {
  UnitSim sim({"--quiet"});
  const CliResult r = run({"--no-save", "--json", "logs", address_of(sim)});
  // Without --follow the command ends by itself, so success is 0 here and not the 130 of an
  // interrupted stream.
  ASSERT_EQ(r.status, 0) << r.dump();
  for (const Json& entry : r.json_lines()) EXPECT_TRUE(entry["text"].is_string()) << r.dump();
}

// A broadcast scan and a target scan, inside a segment of namespaces the test makes.
TEST_F(Cli, ScanFindsTheUnitsOfAPrivateNetwork) {
  if (auto reason = netns_unavailable_reason()) GTEST_SKIP() << *reason;
  // The process id picks the third number of the network, so test processes running side by side
  // are unlikely to share one. An id of 1260 gives 1260 % 250 = 10 and the network 10.79.10; the
  // remainder stays below 250 and so fits an address.
  NetnsNetwork net("10.79." + std::to_string(current_process_id() % 250));
  const NetnsNetwork::Node cli_node = net.add_node();
  const NetnsNetwork::Node unit_node = net.add_node();
  // A fixed port is no risk of a clash here, because the namespace has a port space of its own.
  UnitSim unit({"--quiet", "--disc-port", "6602", "--hostname", "ns-unit"}, unit_node.ns);

  const CliResult broadcast =
      run_cli(home.path(), {"--no-save", "--json", "scan", "--timeout", "1.5"}, cli_node.ns);
  ASSERT_EQ(broadcast.status, 0) << broadcast.dump();
  const Json found = broadcast.json()["units"];
  ASSERT_EQ(found.size(), 1u) << broadcast.dump();
  EXPECT_EQ(found[0]["ip"], unit_node.address);
  EXPECT_EQ(found[0]["hostname"], "ns-unit");

  // The same address at both ends makes a range of one, which checks the range syntax and its edge
  // while probing the unit alone.
  const CliResult targeted =
      run_cli(home.path(),
              {"--no-save", "--json", "scan", "--targets",
               unit_node.address + "-" + unit_node.address, "--timeout", "1.5"},
              cli_node.ns);
  ASSERT_EQ(targeted.status, 0) << targeted.dump();
  const Json probed = targeted.json()["units"];
  ASSERT_EQ(probed.size(), 1u) << targeted.dump();
  EXPECT_EQ(probed[0]["hostname"], "ns-unit");
}

// Ctrl+C ends a long scan at once, and the private settings copy of --no-save goes with it.
TEST_F(Cli, CtrlCEndsAScanAtOnceAndLeavesNoPrivateCopy) {
  if (auto reason = netns_unavailable_reason()) GTEST_SKIP() << *reason;
  NetnsNetwork net("10.80." + std::to_string(current_process_id() % 250));
  const NetnsNetwork::Node cli_node = net.add_node();
  const auto temp = home.path() / "tmp";
  std::filesystem::create_directory(temp);
  // TMPDIR points the program at a folder that starts empty, so whatever shows up in it was put
  // there by this run.
  CliProcess scan(home.path(), {"--no-save", "scan", "--timeout", "60"}, cli_node.ns,
                  {{"TMPDIR", temp.string()}});
  // The note on standard error says the scan is under way.
  ASSERT_TRUE(wait_until([&] { return scan.stderr_text().find("Scanning") != std::string::npos; }))
      << scan.finish(0ms).dump();
  // Gives the last check its meaning: the folder must have held something before the interrupt, or
  // finding it empty afterwards would prove nothing.
  EXPECT_FALSE(std::filesystem::is_empty(temp));  // the private copy's folder
  scan.interrupt();
  // Ten seconds is well under the 60 of the scan, so a program that ignored the interrupt and ran
  // out its time could not pass.
  const CliResult ended = scan.finish(10s);
  EXPECT_EQ(ended.status, 130) << ended.dump();
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

}  // namespace
}  // namespace qiro::test
