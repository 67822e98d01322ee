// The `qiro` commands over several units and long work, run as the real program against
// unit simulators: join/leave/restart/factory-reset, the firmware batch with its progress
// lines and proof, Ctrl+C during a transfer and during a restart, backup and restore, and the
// usage errors that end the program before any unit is contacted. Every result is read
// through --json.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/support/cli_process.hpp"
#include "integration/support/gbl_image.hpp"
#include "integration/support/https_server.hpp"
#include "integration/support/unit_sim.hpp"
#include "qiro/socket.hpp"
#include "support/hex.hpp"
#include "unit/support/scoped_env.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Used for the simulators as well as the images, so that an image built here is one meant for the
// units it is sent to.
const std::string kBoard = "KEVA-MG24";

// Settings shared by the simulators of these tests. A reboot delay of 0.2 s keeps restarts short,
// and the OTA version is the one a unit reports once an update has been installed.
std::vector<std::string> sim_args(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--no-discovery", "--quiet", "--log-interval", "0",
                                "--reboot-delay", "0.2",     "--board-name",   kBoard,
                                "--ota-version",  "2.0.0"};
  // The extras come last because some repeat an option from above: a test that passes
  // "--reboot-delay", "3600" relies on the later value winning over 0.2.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string host_of(const UnitSim& sim) {
  return sim.host() + ":" + std::to_string(sim.mgmt_port());
}

// A loopback port that takes connections into its queue without answering: after a command
// has ended, the queue tells whether it connected at all.
class ConnectionWitness {
 public:
  // The order matters: the port exists after bind, and connections are queued from listen on.
  // Non-blocking mode makes the later accept return at once when nobody has connected, where it
  // would otherwise hang the test.
  ConnectionWitness() {
    _listener.bind("127.0.0.1", 0);
    _listener.listen(16);
    _listener.set_non_blocking();
  }
  std::string host() const {
    return "127.0.0.1:" + std::to_string(_listener.local_endpoint().port);
  }
  // Takes one connection off the queue, so a second call asks about a further connection and not
  // the same one. Call it after the command has ended, or a connection still to come would be
  // missed.
  bool connected() {
    try {
      return _listener.accept().valid();
    } catch (const std::exception&) {
      return false;  // nothing queued: the accept would block
    }
  }

 private:
  // Created by its initialiser, so the socket exists before the constructor body binds it.
  net::Socket _listener = net::Socket::tcp();
};

class CliFleet : public ::testing::Test {
 protected:
  // The skip returns before the image is written. The stream for the image is a temporary,
  // destroyed at the end of its statement, which flushes and closes the file before a command can
  // read it.
  void SetUp() override {
    if (CliProcess::binary_path().empty()) GTEST_SKIP() << "QIRO_CLI_BIN is not set";
    image_ = dir_.path() / "unit.gbl";
    std::ofstream(image_, std::ios::binary) << gbl_image(kBoard, 20000);
  }

  // Starts a simulator that lives as long as the test. The vector holds pointers, so a reference
  // returned earlier stays valid when a later call makes the vector grow; with the simulators
  // stored directly it would dangle.
  UnitSim& sim(std::vector<std::string> extra = {}) {
    sims_.push_back(std::make_unique<UnitSim>(sim_args(std::move(extra))));
    return *sims_.back();
  }

  CliResult run(const std::vector<std::string>& args) { return run_cli(dir_.path(), args); }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The document after the JSON progress lines: from the first line that opens one.
  static Json result_document(const std::string& out) {
    // (A Windows build writes its standard output in text mode: CRLF line ends.)
    const auto opens_document = [&](std::size_t at) {
      if (at >= out.size() || (out[at] != '{' && out[at] != '[')) return false;
      return out.compare(at + 1, 1, "\n") == 0 || out.compare(at + 1, 2, "\r\n") == 0;
    };
    std::size_t at = 0;
    // Moves from one line start to the next. For `{"event":...}` followed by a line holding just
    // `{`, the first position fails because a quote follows the brace, and the second one is
    // returned.
    while (at != std::string::npos && at < out.size() && !opens_document(at)) {
      at = out.find('\n', at);
      if (at != std::string::npos) ++at;
    }
    // With no document in the output the parser gets empty text and throws, so the test fails here
    // and doesn't go on with a null value.
    return Json::parse(at == std::string::npos ? std::string() : out.substr(at));
  }

  // The JSON progress lines before the document.
  static std::vector<Json> progress_lines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      // Matches the text before parsing, as the lines of the indented document are not JSON by
      // themselves. It relies on "event" being the first key written. A carriage return left by
      // getline does no harm, since JSON counts it as white space.
      if (line.starts_with("{\"event\":\"progress\"")) lines.push_back(Json::parse(line));
    }
    return lines;
  }

  // Reads the running program's output until a JSON progress line satisfies `wanted`;
  // false when its output ended or stalled first.
  template <typename Wanted>
  static bool await_progress(CliProcess& qiro, Wanted wanted) {
    // The 30 s apply to each line and not to the whole wait, so a long operation may go on as long
    // as it keeps reporting. The lines read here are used up: the next call starts after the one
    // that matched.
    while (const auto line = qiro.read_line(30s)) {
      if (line->starts_with("{\"event\"") && wanted(Json::parse(*line))) return true;
    }
    return false;
  }

  // Asks the unit itself through a separate run, so a test can check a command's claims against
  // the unit's state. EXPECT is used because ASSERT can't be used in a function that returns a
  // value.
  Json status_of(const UnitSim& s) {
    const CliResult r = run({"--json", "--no-save", "status", host_of(s)});
    EXPECT_EQ(r.status, 0) << r.dump();
    return r.json()["status"];
  }

  TempDir dir_;
  std::filesystem::path image_;
  // Declared last and so destroyed first: the simulators are gone before the folder is.
  std::vector<std::unique_ptr<UnitSim>> sims_;
};

TEST_F(CliFleet, JoinAndLeaveReportEachUnitAndExitThreeWhenSomeFailed) {
  UnitSim& a = sim();
  // The failing unit stands between two good ones, so the result shows that a failure doesn't stop
  // the units after it.
  UnitSim& recovering = sim({"--recovery", "role"});
  UnitSim& c = sim();

  CliResult r = run({"--json", "join", host_of(a), host_of(recovering), host_of(c)});
  // Status 3 marks a command over several units in which at least one failed. The rows are still
  // printed, in command-line order, so a script can look up which.
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  Json rows = r.json();
  ASSERT_EQ(rows.size(), 3u) << r.out;
  EXPECT_EQ(rows[0]["unit"], host_of(a));
  EXPECT_EQ(rows[0]["success"], true);
  EXPECT_EQ(rows[1]["unit"], host_of(recovering));
  EXPECT_EQ(rows[1]["success"], false);
  EXPECT_EQ(rows[1]["error"], "[Error 307] Network steering is not supported in Recovery Mode");
  EXPECT_EQ(rows[2]["success"], true);

  r = run({"--json", "leave", host_of(a), host_of(c)});
  EXPECT_EQ(r.status, 0) << r.err;
  rows = r.json();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["success"], true);

  // One unit that fails: the operation's failure, its numbered message on stderr.
  r = run({"--json", "leave", host_of(recovering)});
  // With a single unit there is no partial success to report, so the failure gives status 1, as in
  // the commands for one unit.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[Error 308] Network leave is not supported in Recovery Mode"),
            std::string::npos)
      << r.err;

  // Every unit failing is still "some units failed", with the table saying which.
  r = run({"--json", "join", host_of(recovering), "127.0.0.1:1"});
  // The number of units asked for decides, not the number that failed: two out of two failing
  // gives 3, while one out of one gave 1 above.
  EXPECT_EQ(r.status, 3);
  rows = r.json();
  EXPECT_EQ(rows[0]["success"], false);
  // Nothing is expected to listen on port 1. Just the error number is compared, as the reason
  // after it depends on the system.
  EXPECT_TRUE(rows[1]["error"].get<std::string>().starts_with("[Error 303]")) << rows.dump();
}

TEST_F(CliFleet, RestartWaitsUntilEachUnitIsBackAndFailsOneThatStaysAway) {
  UnitSim& a = sim();
  UnitSim& b = sim();
  CliResult r = run({"--json", "restart", host_of(a), host_of(b)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Restart writes progress lines before its table, so the output can't be parsed as one document
  // as it was for join and leave.
  Json rows = result_document(r.out);
  ASSERT_EQ(rows.size(), 2u);
  for (const Json& row : rows) {
    EXPECT_EQ(row["success"], true) << row.dump();
    EXPECT_EQ(row["firmware_version"], "1.2.0");
    EXPECT_EQ(row["boot_reason"], "SOFTWARE") << "the unit came back from a software restart";
  }

  // The delay of an hour replaces the 0.2 s default. Against a timeout of 1 s the unit is away for
  // the whole wait.
  UnitSim& gone = sim({"--reboot-delay", "3600"});
  r = run({"--json", "restart", "--timeout", "1", host_of(gone), host_of(a)});
  EXPECT_EQ(r.status, 3) << r.err;
  rows = result_document(r.out);
  EXPECT_EQ(rows[0]["error"], host_of(gone) + " did not come back within 1 s of its restart");
  // The unit that stayed away was listed first, so this shows that the next one still got its
  // turn.
  EXPECT_EQ(rows[1]["success"], true);

  // A unit that acknowledges but goes on running (its uptime says so) has not restarted.
  UnitSim& stays_up = sim({"--ignore", "reboot", "--start-uptime", "3600"});
  r = run({"--json", "restart", "--timeout", "1", host_of(stays_up)});
  EXPECT_EQ(r.status, 1) << r.dump();
  // The uptime starts at 3600 s, and the text stops after "36" so that the seconds passing
  // meanwhile don't matter: anything from 3600 to 3699 fits. A unit that had restarted would
  // report a small number.
  EXPECT_NE(r.err.find(host_of(stays_up) + " answers but did not restart within 1 s (up for 36"),
            std::string::npos)
      << r.dump();
}

TEST_F(CliFleet, FactoryResetNeedsYesAndThenRestoresDefaults) {
  UnitSim& a = sim({"--hostname", "garage"});
  CliResult r = run({"--json", "factory-reset", host_of(a)});
  // A missing confirmation is a usage error, and the status read below shows that the unit kept
  // its name.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
  EXPECT_EQ(status_of(a)["hostname"], "garage");

  r = run({"--json", "factory-reset", host_of(a), "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.json()[0]["success"], true);
  // Compared with the old name alone, so the test doesn't depend on what the default hostname is.
  EXPECT_NE(status_of(a)["hostname"], "garage");
}

TEST_F(CliFleet, UpdateProvesEachUnitAndReportsProgressLinesThenTheBatch) {
  // Slow enough for progress to be seen mid-transfer.
  UnitSim& good = sim({"--delay", "ota-chunk=0.05"});
  UnitSim& dropping = sim({"--drop-at", "chunk:3"});
  CliResult r = run({"--json", "update", host_of(good), host_of(dropping), "--file",
                     image_.string(), "--expect-version", "2.0.0", "--reboot-timeout", "20"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  const Json batch = result_document(r.out);
  ASSERT_EQ(batch["units"].size(), 2u) << r.out;
  EXPECT_EQ(batch["units"][0]["state"], "updated");
  EXPECT_EQ(batch["units"][0]["version_before"], "1.2.0");
  // The version comes from the simulator's --ota-version and not from the image, which is built
  // from a board name and a size alone.
  EXPECT_EQ(batch["units"][0]["version_after"], "2.0.0");
  EXPECT_EQ(batch["units"][0]["boot_reason"], "BOOTLOADER (OTA Success)");
  EXPECT_EQ(batch["units"][1]["state"], "failed");
  EXPECT_TRUE(batch["units"][1]["error"].get<std::string>().starts_with("[Error 408]"))
      << batch["units"][1].dump();

  const auto lines = progress_lines(r.out);
  // The lines are searched for two events and not compared in sequence, because those of the other
  // unit may stand between them.
  bool transferred = false, finished = false;
  for (const Json& line : lines) {
    // Requiring more than 0 bytes leaves out a report made before the first chunk. The total
    // equals the size given to gbl_image in SetUp.
    if (line["unit"] == host_of(good) && line["stage"] == "transferring" &&
        line["bytes_done"] > 0 && line["bytes_total"] == 20000)
      transferred = true;
    if (line["unit"] == host_of(good) && line["stage"] == "updated" && line["finished"] == true)
      finished = true;
  }
  EXPECT_TRUE(transferred) << r.out;
  EXPECT_TRUE(finished) << r.out;

  // The unit that was proven runs the new version now; --only-needed leaves it alone.
  r = run({"--json", "update", host_of(good), "--file", image_.string(), "--expect-version",
           "2.0.0", "--only-needed"});
  // A skipped unit counts as success: it already runs the expected version, so nothing was left to
  // do.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_document(r.out)["units"][0]["state"], "skipped");

  // One unit whose update is not proven: the operation failed, its message on stderr.
  UnitSim& old = sim({"--ota-version", "1.2.0"});
  r = run(
      {"--quiet", "update", host_of(old), "--file", image_.string(), "--expect-version", "2.0.0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[Error 609] Update not proven: the unit runs 1.2.0, not 2.0.0"),
            std::string::npos)
      << r.err;
}

// (Not under wine: the HTTPS test server is a Python program with certificates made by
// openssl, and the interrupt is a POSIX signal.)
#ifndef _WIN32
TEST_F(CliFleet, UpdateFromAChannelTakesTheUnitsCatalogueEntry) {
  const std::string list_path = "/services/api/kevan-ota.php?type=ZB&format=keva&idx=0";
  TempDir certs;
  tls::TestCa ca(certs.path(), "service-ca");
  // The certificate names the IP address because the URLs contain it; a certificate for a host
  // name would not match 127.0.0.1.
  tls::HttpsServer service(certs.path(), ca.issue("service", "IP:127.0.0.1"));
  ScopedEnv env;  // passed on to the program
  // The variables have to be set before the command starts, since it takes them from its
  // environment. The CA bundle makes the test's own authority known to it, and NO_PROXY keeps a
  // proxy set on the machine from being used for loopback.
  env.set("QIRO_OTA_API_URL", service.url(list_path));
  env.set("QIRO_CA_BUNDLE", ca.cert_pem().string());
  env.set("NO_PROXY", "127.0.0.1");
  nlohmann::json routes = nlohmann::json::object();
  // The image is binary, so it is written as hexadecimal: the routes are JSON, which holds text.
  routes["/fw/90.gbl"] = {{"body_hex", to_hex(gbl_image(kBoard, 2000))}};
  routes[list_path + "&device=90"] = {
      {"body", nlohmann::json::array(
                   {{{"rev", "1.3.0"}, {"link", service.url("/fw/90.gbl")}, {"prod", true}}})
                   .dump()}};
  // Done after the server exists, because the catalogue entry contains a link to the server itself
  // and needs its address.
  service.set_routes(routes);

  UnitSim& unit = sim({"--ota-version", "1.3.0"});
  CliResult r = run({"--json", "update", host_of(unit), "--channel", "stable"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Json batch = result_document(r.out);
  EXPECT_EQ(batch["source"], Json({{"type", "online"}, {"channel", "stable"}}));
  EXPECT_EQ(batch["units"][0]["state"], "updated") << batch.dump();
  // The simulator was set to come back as 1.3.0, the same as the `rev` of the entry served. With
  // the 2.0.0 of sim_args the two would differ.
  EXPECT_EQ(batch["units"][0]["version_after"], "1.3.0");
}

TEST_F(CliFleet, CtrlCDuringAnUpdateStopsTheTransferAndTheUnitKeepsItsFirmware) {
  // Twenty chunks, a tenth of a second each: the interrupt lands mid-transfer.
  UnitSim& slow = sim({"--delay", "ota-chunk=0.1"});
  CliProcess qiro(dir_.path(), {"--json", "update", host_of(slow), "--file", image_.string()});
  // Mid-transfer: a progress line with bytes written and more to come.
  ASSERT_TRUE(await_progress(qiro, [](const Json& progress) {
    // Both bounds are needed: 0 bytes done would be too early, and a line with all bytes done
    // would come too late for the transfer to be stopped.
    return progress["stage"] == "transferring" && progress["bytes_done"] > 0 &&
           progress["bytes_done"] < progress["bytes_total"];
  }));
  qiro.interrupt();

  const CliResult r = qiro.finish(30s);
  EXPECT_EQ(r.status, 130) << r.dump();
  // An interrupted batch still prints its result document, with the unit as cancelled and not
  // failed.
  const Json batch = result_document(r.out);
  EXPECT_EQ(batch["units"][0]["state"], "cancelled") << r.out;
  EXPECT_EQ(batch["units"][0]["reason"], "Transfer stopped; the unit keeps its firmware");

  // The state is read from the unit in a new run: the old version together with another boot
  // reason shows that the partial image was not installed.
  const Json status = status_of(slow);
  EXPECT_EQ(status["firmware_version"], "1.2.0");
  EXPECT_NE(status["boot_reason_name"], "BOOTLOADER (OTA Success)");
}

TEST_F(CliFleet, CtrlCDuringARestartStillTellsEveryUnitsOutcome) {
  UnitSim& back = sim();
  // This unit stays away for an hour and the command waits up to 600 s, so the interrupt alone can
  // end the run within the 30 s allowed below.
  UnitSim& away = sim({"--reboot-delay", "3600"});
  UnitSim& never = sim();
  CliProcess qiro(dir_.path(), {"--json", "restart", "--timeout", "600", host_of(back),
                                host_of(away), host_of(never)});
  // Interrupted while the second unit is waited for.
  ASSERT_TRUE(await_progress(qiro, [&](const Json& progress) {
    // The stage is compared as whole text, so rewording it in the program would leave this wait
    // without a match.
    return progress["unit"] == host_of(away) && progress["stage"] == "waiting for it to come back";
  }));
  qiro.interrupt();

  const CliResult r = qiro.finish(30s);
  EXPECT_EQ(r.status, 130) << r.dump();
  const Json rows = result_document(r.out);
  // All three units have a row although the third was not reached: one restarted, one was under
  // way, one was left alone, and each row says which.
  ASSERT_EQ(rows.size(), 3u) << r.out;
  EXPECT_EQ(rows[0]["success"], true) << rows.dump();
  EXPECT_EQ(rows[0]["boot_reason"], "SOFTWARE");
  EXPECT_EQ(rows[1]["success"], false);
  EXPECT_EQ(rows[1]["error"], "Interrupted while it was restarting: not waited for");
  EXPECT_EQ(rows[2]["success"], false);
  EXPECT_EQ(rows[2]["error"], "Not restarted: interrupted before its turn");
  EXPECT_NE(r.err.find("Interrupted: " + host_of(away) + " was restarting"), std::string::npos)
      << r.err;
  // Asks the third unit directly, since its row tells what the command reports and this tells what
  // happened.
  EXPECT_NE(status_of(never)["boot_reason_name"], "SOFTWARE") << "the third unit was restarted";
}
#endif

TEST_F(CliFleet, BackupThenRestoreWithADryRunFirst) {
  UnitSim& a = sim({"--hostname", "garage"});
  UnitSim& b = sim({"--hostname", "attic"});
  const auto file = dir_.path() / "garage.json";

  CliResult r = run({"--json", "backup", host_of(a), file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Read from the file and not from standard output, as the file is what a later restore depends
  // on.
  Json document = Json::parse(read_file(file));
  EXPECT_EQ(document["format"], "qiro-unit-config");
  EXPECT_EQ(document["config"]["hostname"], "garage");
  // An existing file stays unless --force.
  r = run({"--json", "backup", host_of(b), file.string()});
  EXPECT_EQ(r.status, 2);
  // The refused backup was for the other unit, so finding "garage" here and not "attic" shows that
  // the file wasn't overwritten.
  EXPECT_EQ(Json::parse(read_file(file))["config"]["hostname"], "garage");

  // The document to b: the dry run shows the hostname would change, and changes nothing.
  r = run({"--json", "restore", host_of(b), file.string(), "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json preview = r.json();
  bool hostname_differs = false;
  // Searches by name because the preview may list other settings too. Should the hostname be
  // absent, the flag stays false and the test fails.
  for (const Json& d : preview["differences"]) {
    if (d["setting"] == "hostname") {
      hostname_differs = d["current"] == "attic" && d["document"] == "garage";
    }
  }
  EXPECT_TRUE(hostname_differs) << preview.dump();
  // Needed besides the preview: a dry run that wrote the value could still print the right
  // differences.
  EXPECT_EQ(status_of(b)["hostname"], "attic");

  r = run({"--json", "restore", host_of(b), file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json applied = r.json();
  EXPECT_EQ(applied["results"][0]["setting"], "hostname");
  EXPECT_EQ(applied["results"][0]["read_back"], "garage");
  EXPECT_EQ(status_of(b)["hostname"], "garage");

  // A document made for another model is applied only when that is confirmed.
  document["unit"]["model"] = "OTHER-MODEL";
  // The unit is already called "garage", so a new name is needed to tell a refused document from
  // one that was applied.
  document["config"]["hostname"] = "cellar";
  const auto other = dir_.path() / "other-model.json";
  std::ofstream(other, std::ios::binary) << document.dump();
  r = run({"--json", "restore", host_of(b), other.string()});
  // Status 1 and not 2: the file is a well-formed document, and it is refused because it doesn't
  // suit this unit.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[Error 222] The document was made for a OTHER-MODEL"), std::string::npos)
      << r.dump();
  EXPECT_EQ(status_of(b)["hostname"], "garage");
  r = run({"--json", "restore", host_of(b), other.string(), "--other-model"});
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_EQ(status_of(b)["hostname"], "cellar");

  // Several units into one fleet document; a unit is restored from its own entry.
  const auto fleet = dir_.path() / "fleet.json";
  // The last argument is the file and those before it are units; more than one unit changes the
  // format of the document.
  r = run({"--json", "backup", host_of(a), host_of(b), fleet.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  document = Json::parse(read_file(fleet));
  EXPECT_EQ(document["format"], "qiro-fleet-config");
  ASSERT_EQ(document["units"].size(), 2u);
  r = run({"--json", "restore", host_of(a), fleet.string(), "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Also shows that the right entry was chosen. The document holds "garage" for the first unit and
  // "cellar" for the second, so using the wrong entry would list the hostname as a difference.
  EXPECT_TRUE(r.json()["differences"].empty()) << r.out;
}

TEST_F(CliFleet, UsageErrorsExitTwoBeforeAnyUnitIsContacted) {
  ConnectionWitness witness;
  const std::string unit = witness.host();
  // Creates an input file in the test's folder and returns its path for use as an argument. The
  // stream is closed at the end of its statement, before any command opens the file.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
    return (dir_.path() / name).string();
  };
  const std::string not_gbl = write("notes.txt", "hello");
  const std::string other_format = write("other.json", R"({"format":"something-else"})");
  const std::string not_json = write("broken.json", "{");
  const std::string existing = write("exists.json", "{}");
  const std::string missing = (dir_.path() / "missing.gbl").string();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;  // a part of the one-line error
  };
  // Nearly all the cases name the witness as their unit, so a command that connected before it had
  // checked everything would be noticed. The malformed address comes after a valid one for that
  // reason: the good unit must not be contacted while a later argument is wrong.
  const std::vector<Case> cases{
      {"join without a unit", {"join"}, "HOST"},
      {"a malformed address", {"leave", unit, "10.0.0"}, "10.0.0"},
      {"a unit twice", {"restart", unit, unit}, "listed twice"},
      {"factory reset unconfirmed", {"factory-reset", unit}, "--yes"},
      {"update without a source", {"update", unit}, "--file"},
      {"update with both sources",
       {"update", unit, "--file", image_.string(), "--channel", "dev"},
       "excludes"},
      {"an unknown channel", {"update", unit, "--channel", "nightly"}, "nightly"},
      {"a missing image", {"update", unit, "--file", missing}, "does not exist"},
      {"not an image", {"update", unit, "--file", not_gbl}, "not a GBL"},
      {"too many at once",
       {"update", unit, "--file", image_.string(), "--parallel", "5"},
       "parallel"},
      {"backup over a file", {"backup", unit, existing}, "exists already"},
      {"restore of another format", {"restore", unit, other_format}, "something-else"},
      {"restore of no JSON", {"restore", unit, not_json}, "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult r = run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // The error has to be a single line, also where the cause is a file's content, as with the
    // document that isn't JSON.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // One check after the loop is enough, because the queue keeps a connection even when the command
  // that made it has ended.
  EXPECT_FALSE(witness.connected()) << "a usage error contacted the unit";
}

}  // namespace
}  // namespace qiro::test
