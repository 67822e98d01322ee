// Batch work against several unit simulators: a firmware batch where each unit is updated and
// proven over a connection of its own (failures, skips, cancels, the active connection left
// alone), the request checks, and one setting applied to many units with a preview first.
// The batch of five also runs through `qiro-config --rpc`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/support/app_process.hpp"
#include "integration/support/gbl_image.hpp"
#include "integration/support/https_server.hpp"
#include "integration/support/unit_sim.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "support/fake_window.hpp"
#include "support/hex.hpp"
#include "unit/support/scoped_env.hpp"
#include "unit/support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace qiro::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kBoard = "KEVA-MG24";
const std::string kProgress = "onBatchProgress";

// The extra flags go last because the simulator lets a later flag override an earlier one:
// {"--board-name", "OTHER-BOARD"} replaces kBoard although both are passed.
std::vector<std::string> sim_args(std::vector<std::string> extra) {
  std::vector<std::string> args{"--no-discovery", "--quiet", "--log-interval", "0",
                                "--reboot-delay", "0.2",     "--board-name",   kBoard};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The new image's version, as a good unit reports it after the update.
const std::vector<std::string> kGood{"--ota-version", "2.0.0"};

class BridgeBatch : public ::testing::Test {
 protected:
  // Settings and image live in the test's own temporary directory, so no test sees another's
  // state. The image names kBoard, the same model the simulators report by default, which is what
  // makes it fit them.
  void SetUp() override {
    bridge_ = std::make_unique<app::ProtocolBridge>(dir_.path() / "settings.json");
    window_ = std::make_shared<FakeWindow>();
    bridge_->set_window(window_);
    image_path_ = dir_.path() / "unit.gbl";
    std::ofstream(image_path_, std::ios::binary) << gbl_image(kBoard, 20000);
  }
  // The bridge goes first, while the simulators and the window it was given still exist. The
  // member order below gives the same sequence if this reset is ever dropped.
  void TearDown() override { bridge_.reset(); }

  // The default makes a unit that reports 2.0.0 after its update; any other argument replaces
  // that, so sim({}) is a unit that reboots into its old version. The returned reference stays
  // valid as more units are added, because the vector holds pointers.
  UnitSim& sim(std::vector<std::string> extra = kGood) {
    sims_.push_back(std::make_unique<UnitSim>(sim_args(std::move(extra))));
    return *sims_.back();
  }

  static Json target(const UnitSim& s, const std::string& name = "") {
    Json t{{"ip", s.host()}, {"port", s.mgmt_port()}};
    if (!name.empty()) t["name"] = name;
    return t;
  }

  Json local_source() const {
    return {{"type", "local"}, {"file_path", image_path_.string()}, {"version", "2.0.0"}};
  }

  // Waits for the batch's end and returns its last snapshot.
  Json wait_batch_end(std::chrono::milliseconds limit = 30s) {
    // EXPECT is used because ASSERT cannot return from a function with a result. On a timeout the
    // test is marked failed and the caller gets the last snapshot seen, which may be null or still
    // running.
    Json last;
    EXPECT_TRUE(wait_until(
        [&] {
          last = bridge_->get_batch_update()["batch"];
          // A null batch means none has been started, so it must not be taken for a finished one.
          return !last.is_null() && !last["running"].get<bool>();
        },
        limit));
    return last;
  }

  // Waits until a snapshot satisfies `match`.
  template <class Match>
  bool wait_snapshot(Match match, std::chrono::milliseconds limit = 20s) {
    // The snapshot is fetched anew on each poll. A match that indexes into units relies on a batch
    // having been accepted before.
    return wait_until([&] { return match(bridge_->get_batch_update()["batch"]); }, limit);
  }

  TempDir dir_;
  std::filesystem::path image_path_;
  std::vector<std::unique_ptr<UnitSim>> sims_;  // destroyed after the bridge
  std::shared_ptr<FakeWindow> window_;
  std::unique_ptr<app::ProtocolBridge> bridge_;
};

// One batch holds three kinds of unit side by side, which shows that a failure in one row does not
// touch its neighbours. A sixth unit holds the active connection and is not in the list, to show
// that the batch works over connections of its own.
TEST_F(BridgeBatch, FiveUnitsOneDropsMidTransferOneComesBackOldTheOthersProven) {
  UnitSim& active = sim();
  ASSERT_EQ(bridge_->connect_bridge(active.host(), active.mgmt_port())["success"], true);
  // Braced initialisers are evaluated left to right, so the simulators start in list order and row
  // i of the result belongs to units[i]. Row 1 breaks off at chunk 3 and row 3 has no
  // --ota-version.
  std::vector<UnitSim*> units{&sim(), &sim({"--drop-at", "chunk:3"}), &sim(),
                              &sim({}),  // reboots into its old version
                              &sim()};
  Json list = Json::array();
  for (std::size_t i = 0; i < units.size(); ++i)
    list.push_back(target(*units[i], "unit-" + std::to_string(i + 1)));

  const Json started = bridge_->start_batch_update(list, local_source(), {{"reboot_timeout", 20}});
  ASSERT_EQ(started["success"], true) << started.dump();
  const Json end = wait_batch_end();

  const Json& rows = end["units"];
  ASSERT_EQ(rows.size(), 5u);
  for (int i : {0, 2, 4}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i]["state"], "updated") << rows[i].dump();
    EXPECT_EQ(rows[i]["version_before"], "1.2.0");
    EXPECT_EQ(rows[i]["version_after"], "2.0.0");
    EXPECT_EQ(rows[i]["boot_reason"], "BOOTLOADER (OTA Success)");
    EXPECT_TRUE(rows[i]["elapsed"].is_number());
  }
  EXPECT_EQ(rows[1]["state"], "failed");
  EXPECT_TRUE(rows[1]["error"].get<std::string>().starts_with("[Error 408]")) << rows[1].dump();
  // This unit took the whole image and its boot reason even reports success, yet it still runs
  // 1.2.0. The version read after the reboot decides, not the boot reason.
  EXPECT_EQ(rows[3]["state"], "failed");
  EXPECT_EQ(rows[3]["version_after"], "1.2.0");
  EXPECT_EQ(rows[3]["error"],
            "[Error 609] Update not proven: the unit runs 1.2.0, not 2.0.0 (boot reason "
            "BOOTLOADER (OTA Success))");
  // An ordered_json object compares its keys in order as well, so the summary must list them in
  // this sequence. The four outcomes add up to done: 3 + 2 + 0 + 0 = 5.
  EXPECT_EQ(end["summary"], Json({{"total", 5}, {"done", 5}, {"updated", 3}, {"failed", 2},
                                  {"skipped", 0}, {"cancelled", 0}}));
  EXPECT_EQ(rows[0]["name"], "unit-1");

  // The active connection is the same one, on the same unit, which no transfer reached.
  const Json status = bridge_->get_status();
  // The active unit was made with kGood and would report 2.0.0 had an update reached it, so 1.2.0
  // here is real evidence that it was left alone.
  ASSERT_EQ(status["success"], true) << status.dump();
  EXPECT_EQ(status["status"]["firmware_version"], "1.2.0");
  EXPECT_NE(status["status"]["boot_reason"], qiro::BOOT_REASON_OTA_INSTALLED);

  // The page heard of it, throttled, and its last snapshot is the end (pushed by the
  // notifier thread, maybe just after the end is read here).
  std::vector<Json> notes;
  ASSERT_TRUE(wait_until([&] {
    notes = window_->notifications(kProgress);
    return !notes.empty() && notes.back()["running"] == false;
  }));
  EXPECT_EQ(notes.back()["summary"]["updated"], 3);
  // Allows ten notifications a second plus two for the edges: a batch of 4.2 s may push at most 42
  // + 2 = 44.
  const double seconds = end["finished_at"].get<double>() - end["started_at"].get<double>();
  EXPECT_LE(notes.size(), static_cast<std::size_t>(seconds * 10) + 2);
}

// Three units meet the same image: one already on its version, one of another model and one that
// needs it. The second run shows that only_needed lifts the version check but not the model check.
TEST_F(BridgeBatch, SkipsAUnitUpToDateAndOneOfAnotherModelUnlessAskedForAll) {
  UnitSim& current = sim({"--firmware-version", "2.0.0"});
  UnitSim& other = sim({"--board-name", "OTHER-BOARD"});
  UnitSim& old = sim();
  const Json list = {target(current), target(other), target(old)};

  // Null options leave the defaults in force, under which a unit that is up to date is skipped.
  ASSERT_EQ(bridge_->start_batch_update(list, local_source(), Json())["success"], true);
  Json end = wait_batch_end();
  EXPECT_EQ(end["units"][0]["state"], "skipped");
  EXPECT_EQ(end["units"][0]["reason"], "Up to date: runs 2.0.0, the image is 2.0.0");
  EXPECT_EQ(end["units"][1]["state"], "skipped");
  EXPECT_TRUE(end["units"][1]["reason"].get<std::string>().starts_with(
      "Firmware image is for 'KEVA-MG24', but target device is 'OTHER-BOARD'"))
      << end["units"][1].dump();
  EXPECT_EQ(end["units"][2]["state"], "updated");
  EXPECT_EQ(end["image"]["product_id"], kBoard);

  // With "only units that need it" off the up-to-date unit is updated again; the other
  // model is still skipped.
  ASSERT_EQ(bridge_->start_batch_update(list, local_source(), {{"only_needed", false}})["success"],
            true);
  end = wait_batch_end();
  EXPECT_EQ(end["units"][0]["state"], "updated") << end["units"][0].dump();
  EXPECT_EQ(end["units"][1]["state"], "skipped");
}

// The delay of 0.05 on each chunk stretches the first transfer, so the cancel arrives while it is
// running. The other two must not have started by then, so the test depends on the default of
// working on one unit at a time.
TEST_F(BridgeBatch, CancelBetweenUnitsLetsTheRunningOneFinishAndStartsNoOther) {
  UnitSim& slow = sim({"--ota-version", "2.0.0", "--delay", "ota-chunk=0.05"});
  const Json list = {target(slow), target(sim()), target(sim())};
  ASSERT_EQ(bridge_->start_batch_update(list, local_source(), Json())["success"], true);
  // Progress above zero proves the first unit is in its transfer; a cancel sent earlier could find
  // it not yet started and change the outcome.
  ASSERT_TRUE(wait_snapshot([](const Json& b) { return b["units"][0]["percent"] > 0; }));

  // False lets the running unit finish, so row 0 still ends as updated while the waiting rows are
  // cancelled.
  const Json cancelled = bridge_->cancel_batch_update(false);
  EXPECT_EQ(cancelled["success"], true) << cancelled.dump();
  const Json end = wait_batch_end();
  EXPECT_EQ(end["units"][0]["state"], "updated");
  for (int i : {1, 2}) {
    EXPECT_EQ(end["units"][i]["state"], "cancelled");
    EXPECT_EQ(end["units"][i]["reason"], "Cancelled before it started");
    EXPECT_TRUE(end["units"][i]["version_before"].is_null());  // never contacted
  }
  EXPECT_EQ(bridge_->cancel_batch_update(false)["error"], "[Error 607] No batch update is running");
}

TEST_F(BridgeBatch, CancelDuringATransferStopsItAndTheUnitKeepsItsFirmware) {
  UnitSim& slow = sim({"--ota-version", "2.0.0", "--delay", "ota-chunk=0.05"});
  UnitSim& next = sim();
  // One unit at a time is asked for outright, so the second is still waiting when the cancel comes
  // and must end as cancelled too.
  ASSERT_EQ(bridge_->start_batch_update({target(slow), target(next)}, local_source(),
                                        {{"parallel", 1}})["success"],
            true);
  ASSERT_TRUE(wait_snapshot([](const Json& b) { return b["units"][0]["percent"] > 0; }));
  // True also stops the transfer under way, in contrast to the cancel between units.
  ASSERT_EQ(bridge_->cancel_batch_update(true)["success"], true);

  const Json end = wait_batch_end();
  EXPECT_EQ(end["units"][0]["state"], "cancelled");
  EXPECT_EQ(end["units"][0]["reason"], "Transfer stopped; the unit keeps its firmware");
  EXPECT_EQ(end["units"][1]["state"], "cancelled");
  // The stopped unit still answers, on its old firmware and without an update boot.
  ASSERT_EQ(bridge_->connect_bridge(slow.host(), slow.mgmt_port())["success"], true);
  // The status is read over a new connection to the stopped unit. With --ota-version set it would
  // report 2.0.0 after an update boot, so 1.2.0 shows that none took place.
  const Json status = bridge_->get_status()["status"];
  EXPECT_EQ(status["firmware_version"], "1.2.0");
  EXPECT_NE(status["boot_reason"], qiro::BOOT_REASON_OTA_INSTALLED);
}

// A reboot delay of 3600 against a reboot timeout of 1.5 s means the unit cannot return in time.
// The second unit then has to succeed, so a lost unit costs the batch only its own row.
TEST_F(BridgeBatch, AUnitThatNeverComesBackFailsAndTheBatchGoesOn) {
  UnitSim& gone = sim({"--ota-version", "2.0.0", "--reboot-delay", "3600"});
  UnitSim& good = sim();
  ASSERT_EQ(bridge_->start_batch_update({target(gone), target(good)}, local_source(),
                                        {{"reboot_timeout", 1.5}})["success"],
            true);
  const Json end = wait_batch_end();
  EXPECT_EQ(end["units"][0]["state"], "failed");
  EXPECT_EQ(end["units"][0]["error"], "[Error 608] " + gone.host() + ":" +
                                          std::to_string(gone.mgmt_port()) +
                                          " did not come back after the reboot within 1.5 s");
  EXPECT_EQ(end["units"][1]["state"], "updated");
}

// Six units with four at once leave two waiting for a free place, so the test covers places being
// reused as well as units running side by side.
TEST_F(BridgeBatch, FourAtOnceAllProven) {
  Json list = Json::array();
  for (int i = 0; i < 6; ++i) list.push_back(target(sim()));
  ASSERT_EQ(bridge_->start_batch_update(list, local_source(), {{"parallel", 4}})["success"], true);
  const Json end = wait_batch_end();
  EXPECT_EQ(end["summary"]["updated"], 6) << end.dump();
}

// Each case spoils one part of the request and keeps the rest valid where it can, so the error
// text shows which check refused it. The unit is real and reachable, so a refusal cannot come from
// a failed connection.
TEST_F(BridgeBatch, RequestsRefusedBeforeAnyUnitIsContacted) {
  UnitSim& a = sim();
  struct Case {
    const char* name;
    Json units;
    Json source;
    Json options;
    std::string error;
  };
  const Json t = target(a);
  // The boundary cases sit just outside the range: port 0, and 5 at once where 4 is the most. The
  // duplicate is recognised by its address and port, which its error text repeats.
  const std::vector<Case> cases{
      {"no unit", Json::array(), local_source(), Json(), "[Error 601] No unit selected"},
      {"not a list", Json("x"), local_source(), Json(), "[Error 602] Invalid unit list"},
      {"bad port", Json::array({{{"ip", "127.0.0.1"}, {"port", 0}}}), local_source(), Json(),
       "[Error 602] Invalid unit list"},
      {"twice", Json::array({t, t}), local_source(), Json(),
       "[Error 603] Unit listed twice: " + a.host() + ":" + std::to_string(a.mgmt_port())},
      {"no source", Json::array({t}), Json({{"type", "ftp"}}), Json(),
       "[Error 604] Invalid firmware source"},
      {"unknown channel", Json::array({t}), Json({{"type", "online"}, {"channel", "beta"}}),
       Json(), "[Error 604] Unknown firmware channel 'beta'"},
      {"missing file", Json::array({t}), Json({{"type", "local"}, {"file_path", "/nonexistent"}}),
       Json(), "[Error 404] Firmware file not found: /nonexistent"},
      {"too many at once", Json::array({t}), local_source(), Json({{"parallel", 5}}),
       "[Error 605] Invalid batch options: 'parallel' must be 1 to 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json r = bridge_->start_batch_update(c.units, c.source, c.options);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], c.error);
  }
  // Still null after all the refusals, so a refused request leaves no batch behind, not even a
  // failed one.
  EXPECT_TRUE(bridge_->get_batch_update()["batch"].is_null());
}

// Checks the exclusions in turn: a second batch, a single update on a unit the batch holds, and
// several starts racing each other. The slow transfer keeps the first batch busy while the first
// two are tried.
TEST_F(BridgeBatch, OneBatchAtATimeAndNoSingleUpdateOnAUnitTheBatchWorksOn) {
  UnitSim& slow = sim({"--ota-version", "2.0.0", "--delay", "ota-chunk=0.05"});
  ASSERT_EQ(bridge_->connect_bridge(slow.host(), slow.mgmt_port())["success"], true);
  ASSERT_EQ(bridge_->start_batch_update(Json::array({target(slow)}), local_source(), Json())["success"], true);
  ASSERT_TRUE(wait_snapshot([](const Json& b) { return b["units"][0]["percent"] > 0; }));

  // A fresh unit is named here, so the refusal can only be due to the running batch and not to a
  // unit being listed in both.
  EXPECT_EQ(bridge_->start_batch_update(Json::array({target(sim())}), local_source(), Json())["error"],
            "[Error 606] A batch update is already running");
  // A single update goes to the active connection, which was made to the slow unit above; that is
  // why it collides with the batch.
  EXPECT_EQ(bridge_->start_firmware_flash("local", image_path_.string())["error"],
            "[Error 413] A batch update is working on this unit");
  EXPECT_EQ(wait_batch_end()["units"][0]["state"], "updated");

  // Starts at the same moment: one batch is accepted, every other refused.
  const Json list = Json::array({target(sim())});
  std::vector<std::thread> callers;
  // The counters are atomic because all eight threads add to them. One accepted and seven refused
  // add up to eight, so a start that failed with any other error would show as a missing count.
  std::atomic<int> accepted{0}, refused{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      const Json r = bridge_->start_batch_update(list, local_source(), Json());
      if (r["success"] == true) ++accepted;
      if (r.value("error", "") == "[Error 606] A batch update is already running") ++refused;
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(wait_batch_end()["units"][0]["state"], "updated");
}

// The reverse of the case above: the single update comes first and the batch finds the unit taken.
// The batch is still accepted, and only that unit's row fails.
TEST_F(BridgeBatch, AUnitUnderASingleUpdateFailsInTheBatchAndIsLeftAlone) {
  UnitSim& busy = sim({"--ota-version", "2.0.0", "--delay", "ota-chunk=0.05"});
  UnitSim& other = sim();
  ASSERT_EQ(bridge_->connect_bridge(busy.host(), busy.mgmt_port())["success"], true);
  ASSERT_EQ(bridge_->start_firmware_flash("local", image_path_.string())["success"], true);
  // The batch may start only once the single update is really transferring, otherwise the two
  // could meet in the other order.
  ASSERT_TRUE(wait_until([&] { return bridge_->get_ota_progress()["percent"] > 0; }));

  ASSERT_EQ(bridge_->start_batch_update({target(busy), target(other)}, local_source(), Json())["success"],
            true);
  const Json end = wait_batch_end();
  EXPECT_EQ(end["units"][0]["state"], "failed");
  EXPECT_EQ(end["units"][0]["error"], "[Error 611] A firmware update of this unit is already running");
  EXPECT_TRUE(end["units"][0]["version_before"].is_null()) << "the batch never contacted it";
  EXPECT_EQ(end["units"][1]["state"], "updated");
  // The end is awaited before complete is read, since the batch can finish while the slow single
  // update is still going.
  ASSERT_TRUE(wait_until([&] { return bridge_->get_ota_progress()["in_progress"] == false; }));
  EXPECT_EQ(bridge_->get_ota_progress()["complete"], true) << "the single-unit update went on";
}

// The pattern's {n} is the unit's position in the list counted from 1, so the third unit becomes
// garage-3. The refusing unit sits in the middle to show that the one after it is still changed
// and that numbers do not shift.
TEST_F(BridgeBatch, SettingPreviewedThenAppliedAndReadBackWithOneUnitRefusing) {
  UnitSim& a = sim({"--hostname", "old-a"});
  UnitSim& refusing = sim({"--hostname", "old-b", "--refuse", "hostname=INVALID_PARAM"});
  UnitSim& c = sim({"--hostname", "old-c"});
  const Json list = {target(a), target(refusing), target(c)};
  const Json change{{"setting", "hostname"}, {"pattern", "garage-{n}"}};

  // With true as the last argument the call answers with current and planned names, and the
  // simulators' original names must appear as current.
  const Json preview = bridge_->apply_to_units(list, change, true);
  ASSERT_EQ(preview["success"], true) << preview.dump();
  std::vector<std::pair<std::string, std::string>> planned;
  for (const auto& r : preview["results"]) planned.emplace_back(r["current"], r["planned"]);
  EXPECT_EQ(planned, (std::vector<std::pair<std::string, std::string>>{
                         {"old-a", "garage-1"}, {"old-b", "garage-2"}, {"old-c", "garage-3"}}));

  // The call as a whole reports an error when one unit fails, but the results still carry a row
  // for each unit, so the two successes can be read back.
  const Json applied = bridge_->apply_to_units(list, change, false);
  EXPECT_EQ(applied["error"], "[Error 621] Failed on 1 of 3 units");
  EXPECT_EQ(applied["results"][0]["read_back"], "garage-1");
  EXPECT_EQ(applied["results"][2]["read_back"], "garage-3");
  EXPECT_EQ(applied["results"][1]["success"], false);
  EXPECT_TRUE(applied["results"][1]["error"].get<std::string>().starts_with("[Error 621]"))
      << applied["results"][1].dump();
}

// The cases run one after another on the same two units, and each is checked by the value read
// back from the unit. Numbers sent may come back as names: role 1 reads back as ROUTER.
TEST_F(BridgeBatch, EverySettingKindReadsBack) {
  UnitSim& a = sim();
  UnitSim& b = sim();
  const Json list = {target(a), target(b)};
  struct Case {
    Json change;
    std::string read_back;
  };
  const std::vector<Case> cases{
      {{{"setting", "bridge_mode"}, {"mode", 1}, {"master_ip", "127.0.0.9"}}, "REMOTE 127.0.0.9"},
      {{{"setting", "tx_power"}, {"power_dbm", 7}}, "7"},
      {{{"setting", "role"}, {"role", 1}}, "ROUTER"},
      {{{"setting", "ip_mode"}, {"mode", "DHCP"}}, "DHCP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    const Json r = bridge_->apply_to_units(list, c.change, false);
    ASSERT_EQ(r["success"], true) << r.dump();
    for (const auto& unit : r["results"]) EXPECT_EQ(unit["read_back"], c.read_back);
  }
  // 31 lies one above the highest power accepted.
  EXPECT_EQ(bridge_->apply_to_units(list, {{"setting", "tx_power"}, {"power_dbm", 31}})["error"],
            "[Error 620] Invalid change: 'power_dbm' must be an integer from -30 to 30");
  // The length is checked after the number is filled in: 31 letters plus "1" make 32 characters,
  // one over the limit.
  EXPECT_EQ(bridge_->apply_to_units(list, {{"setting", "hostname"},
                                           {"pattern", std::string(31, 'x') + "{n}"}})["error"],
            "[Error 214] Hostname exceeds maximum length of 31 characters");
}

// (Not under wine: the HTTPS test server is a Python program with certificates made by
// openssl, as in the firmware catalogue suites.)
#ifndef _WIN32
// Online: each unit gets the newest image of its own OTA device id on the channel, one
// download per model, and a unit already on it is skipped.
TEST_F(BridgeBatch, OnlineSourceTakesEachUnitsOwnCatalogueEntry) {
  const std::string list_path = "/services/api/kevan-ota.php?type=ZB&format=keva&idx=0";
  // Declared before the server that uses its files, so the directory is removed only after the
  // server has stopped.
  TempDir certs;
  tls::TestCa ca(certs.path(), "service-ca");
  tls::HttpsServer service(certs.path(), ca.issue("service", "IP:127.0.0.1"));
  ScopedEnv env;
  // These must be set before the batch starts: they point the catalogue lookup at the local
  // server, make its certificate verifiable and keep a configured proxy from taking the loopback
  // requests.
  env.set("QIRO_OTA_API_URL", service.url(list_path));
  env.set("QIRO_CA_BUNDLE", ca.cert_pem().string());
  env.set("NO_PROXY", "127.0.0.1");
  const std::string image = gbl_image(kBoard, 2000);
  nlohmann::json routes = nlohmann::json::object();
  routes["/fw/90.gbl"] = {{"body_hex", to_hex(image)}};
  // The newer 1.4.0-rc1 lacks the prod mark, so the stable channel has to pass over it and take
  // 1.3.0. Its link has no route, so choosing it would fail the update.
  routes[list_path + "&device=90"] = {
      {"body", nlohmann::json::array({{{"rev", "1.4.0-rc1"}, {"link", service.url("/no")}},
                                      {{"rev", "1.3.0"},
                                       {"link", service.url("/fw/90.gbl")},
                                       {"prod", true}}})
                   .dump()}};
  // The only image for device 93 is the version that unit already runs. /fw/93.gbl has no route
  // either, as a skipped unit needs no download.
  routes[list_path + "&device=93"] = {
      {"body",
       nlohmann::json::array({{{"rev", "1.2.0"}, {"link", service.url("/fw/93.gbl")}, {"prod", true}}})
           .dump()}};
  service.set_routes(routes);

  UnitSim& a = sim({"--ota-version", "1.3.0"});
  UnitSim& current = sim({"--ota-device-id", "93"});
  UnitSim& c = sim({"--ota-version", "1.3.0"});
  const Json started = bridge_->start_batch_update({target(a), target(current), target(c)},
                                                   {{"type", "online"}, {"channel", "stable"}},
                                                   Json());
  ASSERT_EQ(started["success"], true) << started.dump();
  const Json end = wait_batch_end();
  EXPECT_EQ(end["units"][0]["state"], "updated") << end["units"][0].dump();
  EXPECT_EQ(end["units"][0]["image_version"], "1.3.0");
  EXPECT_EQ(end["units"][1]["state"], "skipped");
  EXPECT_EQ(end["units"][1]["reason"], "Up to date: runs 1.2.0, the image is 1.2.0");
  EXPECT_EQ(end["units"][2]["state"], "updated") << end["units"][2].dump();
  std::size_t downloads = 0;
  // The comparison adds 1 for each request of the image and 0 for others. Units a and c both use
  // it, so a total of 1 shows the download was shared.
  for (const auto& r : service.requests()) downloads += r.at("path") == "/fw/90.gbl";
  EXPECT_EQ(downloads, 1u);
}
#endif

// The same batch of five through the headless mode: the operations and the notification
// travel as JSON-RPC.
TEST(BatchRpc, FiveUnitsThroughTheHeadlessMode) {
  if (AppProcess::binary_path().empty()) GTEST_SKIP() << "QIRO_CONFIG_BIN is not set";
  TempDir home;
  const auto image = home.path() / "unit.gbl";
  std::ofstream(image, std::ios::binary) << gbl_image(kBoard, 20000);
  std::vector<std::unique_ptr<UnitSim>> sims;
  // The fifth unit is of another model here, so the expected states include a skip beside the two
  // kinds of failure.
  for (const auto& extra : std::vector<std::vector<std::string>>{
           kGood, {"--drop-at", "chunk:3"}, kGood, {}, {"--board-name", "OTHER-BOARD"}}) {
    sims.push_back(std::make_unique<UnitSim>(sim_args(extra)));
  }
  Json list = Json::array();
  for (const auto& s : sims) list.push_back({{"ip", s->host()}, {"port", s->mgmt_port()}});

  // Declared after the simulators and so destroyed before them: the units outlive the program that
  // is connected to them.
  AppProcess app(home.path());
  const Json started = app.call(
      1, "start_batch_update",
      {{"units", list},
       {"source", {{"type", "local"}, {"file_path", image.string()}, {"version", "2.0.0"}}}});
  ASSERT_EQ(started["result"]["success"], true) << started.dump();
  // Earlier progress notifications are passed over until one says the batch has stopped running.
  // The match is on the script's text, so it depends on the space after the colon in the JSON.
  const auto last = app.receive_matching(
      [](const Json& m) {
        if (m.value("method", "") != "evaluate_js") return false;
        const std::string script = m["params"]["script"];
        return script.starts_with("window.onBatchProgress") &&
               script.find("\"running\": false") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(last) << app.stderr_text();
  const Json batch = app.call(2, "get_batch_update")["result"]["batch"];
  std::vector<std::string> states;
  for (const auto& u : batch["units"]) states.push_back(u["state"]);
  EXPECT_EQ(states,
            (std::vector<std::string>{"updated", "failed", "updated", "failed", "skipped"}));
  // With the batch over there is nothing to cancel, and the error text is the same one the bridge
  // gives when called directly.
  EXPECT_EQ(app.call(3, "cancel_batch_update", {{"stop_running", true}})["result"]["error"],
            "[Error 607] No batch update is running");
}

}  // namespace
}  // namespace qiro::test
