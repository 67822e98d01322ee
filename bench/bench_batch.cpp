// Batch firmware update against the single-unit workflow, in one run: 20 unit simulators
// updated one after another through the single-unit path (connect, start_firmware_flash,
// wait for its end, then reconnect until the unit answers from the new image with the new
// version: the proof the page makes), then the same 20 in one batch with one unit at a time
// and with four at once. Prints batch total / sum of singles for both, and the per-unit
// overhead of the batch's proof (from the end of the transfer until the unit answered with
// the new version, its boot reason read).
//
// Usage: bench_batch [units] [image_kib]
// The simulator: $QIRO_UNIT_SIM, else the one of this build.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "flash_baselines.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "support/unit_sim.hpp"
#include "unit/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = qiro::app::Json;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls `done` every millisecond; false after `limit`.
template <class Done>
bool wait_for(Done done, std::chrono::seconds limit = 120s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One unit through the single-unit workflow; its seconds.
double single_update(qiro::app::ProtocolBridge& bridge, const qiro::test::UnitSim& sim,
                     const std::string& image, const std::string& version) {
  const auto start = Clock::now();
  if (!bridge.connect_bridge(sim.host(), sim.mgmt_port())["success"].get<bool>())
    throw std::runtime_error("connect failed");
  if (!bridge.start_firmware_flash("local", image)["success"].get<bool>())
    throw std::runtime_error("flash refused");
  if (!wait_for([&] { return !bridge.get_ota_progress()["in_progress"].get<bool>(); }))
    throw std::runtime_error("update did not end");
  if (!bridge.get_ota_progress()["complete"].get<bool>())
    throw std::runtime_error("update failed: " + bridge.get_ota_progress().dump());
  // The proof: reconnect (every 100 ms, as the batch does) until the unit answers from the
  // new image with the new version.
  const bool proven = wait_for([&] {
    const Json r = bridge.connect_bridge(sim.host(), sim.mgmt_port(), 1.0);
    if (!r["success"].get<bool>()) {
      std::this_thread::sleep_for(100ms);
      return false;
    }
    const Json status = bridge.get_status()["status"];
    return status["boot_reason"] == qiro::BOOT_REASON_OTA_INSTALLED &&
           status["firmware_version"] == version;
  });
  if (!proven) throw std::runtime_error("single update not proven");
  bridge.disconnect_bridge();
  return seconds_since(start);
}

struct BatchRun {
  double total = 0;
  std::vector<double> proof;
  int updated = 0;
};

BatchRun batch_update(qiro::app::ProtocolBridge& bridge, const Json& units,
                      const std::string& image, const std::string& version, int parallel) {
  BatchRun run;
  const auto start = Clock::now();
  const Json r = bridge.start_batch_update(
      units, {{"type", "local"}, {"file_path", image}, {"version", version}},
      {{"only_needed", false}, {"parallel", parallel}});
  if (!r["success"].get<bool>()) throw std::runtime_error("batch refused: " + r.dump());
  Json batch;
  if (!wait_for([&] {
        batch = bridge.get_batch_update()["batch"];
        return !batch["running"].get<bool>();
      }, 600s)) {
    throw std::runtime_error("batch did not end");
  }
  run.total = seconds_since(start);
  for (const auto& u : batch["units"]) {
    if (u["state"] == "updated") ++run.updated;
    if (u["proof_seconds"].is_number()) run.proof.push_back(u["proof_seconds"].get<double>());
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::size_t image_kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  qiro::test::TempDir home;
  const auto image = home.path() / "unit.gbl";
  std::ofstream(image, std::ios::binary) << qiro::bench::make_image(image_kib * 1024, "KEVA-MG24");

  std::vector<std::unique_ptr<qiro::test::UnitSim>> sims;
  Json units = Json::array();
  for (int i = 0; i < count; ++i) {
    sims.push_back(std::make_unique<qiro::test::UnitSim>(std::vector<std::string>{
        "--no-discovery", "--quiet", "--log-interval", "0", "--reboot-delay", "0.2",
        "--board-name", "KEVA-MG24", "--ota-version", "2.0.0"}));
    units.push_back({{"ip", sims.back()->host()}, {"port", sims.back()->mgmt_port()}});
  }
  qiro::app::ProtocolBridge bridge(home.path() / "settings.json");

  std::vector<double> singles;
  for (const auto& sim : sims) singles.push_back(single_update(bridge, *sim, image.string(), "2.0.0"));
  const double sum = std::accumulate(singles.begin(), singles.end(), 0.0);
  const BatchRun one = batch_update(bridge, units, image.string(), "2.0.0", 1);
  const BatchRun four = batch_update(bridge, units, image.string(), "2.0.0", 4);

  const auto mean = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  };
  std::printf("%d units, image %zu KiB, simulator reboot 0.2 s\n", count, image_kib);
  std::printf("single-unit workflow, one after another: sum %.2f s (%.3f s per unit)\n", sum,
              sum / count);
  std::printf("batch N=1: %.2f s, %d updated; batch/sum = %.3f\n", one.total, one.updated,
              one.total / sum);
  std::printf("batch N=4: %.2f s, %d updated; batch/sum = %.3f\n", four.total, four.updated,
              four.total / sum);
  std::printf("proof per unit (transfer end to the new version read back), N=1: mean %.3f s, "
              "max %.3f s\n",
              mean(one.proof), one.proof.empty() ? 0.0 : *std::max_element(one.proof.begin(), one.proof.end()));
  return one.updated == count && four.updated == count ? 0 : 1;
}
