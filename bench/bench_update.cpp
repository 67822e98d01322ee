// The whole firmware update at wire speed: `qiro-config --rpc` updating a unit simulator from
// a local 600 KiB image (start_firmware_flash to the notification that ends the update, with
// every progress notification read by this client as it comes, one per chunk), against a raw
// stop-and-wait socket loop of the same chunks to the same simulator, alternately in one run.
// The library's client alone (no application, no notifications) is measured beside them, so
// that the figures tell the client's share of the difference from the application's.
//
// Usage: bench_update [rounds]
// The programs: $QIRO_CONFIG_BIN and $QIRO_UNIT_SIM, else the ones of this build.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "flash_baselines.hpp"
#include "support/child_process.hpp"
#include "support/unit_sim.hpp"
#include "unit/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string app_binary() {
  if (const char* bin = std::getenv("QIRO_CONFIG_BIN")) return bin;
#ifdef QIRO_CONFIG_DEFAULT
  return QIRO_CONFIG_DEFAULT;
#else
  throw std::runtime_error("QIRO_CONFIG_BIN is not set");
#endif
}

// The application in headless mode. A reader thread takes every line of its output as soon
// as it is written (a client that keeps up), files responses by id and notes when each
// progress notification arrived.
class HeadlessApp {
 public:
  explicit HeadlessApp(const std::filesystem::path& home) {
    qiro::test::ChildOptions options;
    options.argv = {app_binary(), "--rpc"};
    options.env = {{"XDG_CONFIG_HOME", home.string()}, {"HOME", home.string()}};
    options.stderr_file = home / "qiro-config.stderr";
    process_ = std::make_unique<qiro::test::ChildProcess>(options);
    reader_ = std::thread([this] { read_loop(); });
  }
  ~HeadlessApp() {
    process_->close_stdin();
    if (!process_->wait_exit(5s)) process_->stop(0ms);
    reader_.join();
  }
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  json call(const std::string& method, const json& params) {
    int id = 0;
    {
      std::lock_guard lock(mutex_);
      id = next_id_++;
    }
    send(method, params, id);
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [&] { return responses_.count(id) != 0 || ended_; })) {
      throw std::runtime_error("no answer to " + method);
    }
    if (!responses_.count(id)) throw std::runtime_error("the application ended");
    return responses_.at(id).value("result", json());
  }

  struct Update {
    double seconds;        // from sending the request to reading the last notification
    std::size_t notified;  // progress notifications that reached this client
    json last;             // the state the update ended in
  };

  // Starts an update and waits for the notification that ends it.
  Update update(const json& params) {
    std::size_t from = 0;
    int id = 0;
    {
      std::lock_guard lock(mutex_);
      from = progress_.size();
      id = next_id_++;
    }
    const auto start = Clock::now();
    send("start_firmware_flash", params, id);
    std::unique_lock lock(mutex_);
    const bool ended = changed_.wait_for(lock, 60s, [&] {
      return ended_ || (progress_.size() > from && progress_.back().ends_update);
    });
    if (!ended || progress_.size() <= from) throw std::runtime_error("the update did not end");
    const Progress& last = progress_.back();
    return {std::chrono::duration<double>(last.at - start).count(), progress_.size() - from,
            json::parse(last.state)};
  }

 private:
  struct Progress {
    Clock::time_point at;
    bool ends_update;
    std::string state;  // the state's JSON text, for the last one only
  };

  void send(const std::string& method, const json& params, int id) {
    const json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    if (!process_->write_stdin(request.dump() + "\n")) {
      throw std::runtime_error("the application does not take requests");
    }
  }

  // Cheap on purpose: a progress notification is recognised by its text, and only the one
  // that ends the update is parsed, so that this client never holds the application up.
  void read_loop() {
    static const std::string progress_prefix = "window.onOtaProgress && window.onOtaProgress(";
    while (const auto line = process_->read_line(1h)) {
      const auto at = Clock::now();
      const auto script_at = line->find(progress_prefix);
      // Waiters care about answers and the end of an update only: the notifications between
      // are noted without waking them.
      bool wake = false;
      std::lock_guard lock(mutex_);
      if (script_at != std::string::npos) {
        const bool ends = line->find(R"(\"in_progress\": false)") != std::string::npos;
        std::string state;
        if (ends) {
          const std::string script = json::parse(*line).at("params").at("script");
          state = script.substr(progress_prefix.size(), script.size() - progress_prefix.size() - 2);
        }
        progress_.push_back({at, ends, std::move(state)});
        wake = ends;
      } else if (line->find("\"method\"") == std::string::npos) {
        const json message = json::parse(*line);
        if (message.contains("id") && message.at("id").is_number_integer()) {
          responses_[message.at("id").get<int>()] = message;
          wake = true;
        }
      }
      if (wake) changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::unique_ptr<qiro::test::ChildProcess> process_;
  std::thread reader_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  int next_id_ = 1;
  std::map<int, json> responses_;
  std::vector<Progress> progress_;
  bool ended_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  constexpr std::size_t IMAGE_SIZE = 600 * 1024;
  constexpr std::size_t CHUNKS =
      (IMAGE_SIZE + qiro::DEFAULT_OTA_CHUNK_SIZE - 1) / qiro::DEFAULT_OTA_CHUNK_SIZE;
  try {
    qiro::test::TempDir home;
    qiro::test::UnitSim sim(
        {"--no-discovery", "--quiet", "--log-interval", "0", "--reboot-delay", "0"});
    // An image for the simulator's own board, so that the update makes its model test too.
    const qiro::Bytes image = qiro::bench::make_image(IMAGE_SIZE, "KEVA-MG24");
    const auto file = home.path() / "unit.gbl";
    std::ofstream(file, std::ios::binary) << image;
    HeadlessApp app(home.path());

    const auto app_update = [&] {
      // The simulator refuses connections for a moment while it "reboots" into the last image.
      for (int attempt = 0;; ++attempt) {
        const json connected = app.call("connect_bridge", {sim.host(), sim.mgmt_port()});
        if (connected.value("success", false)) break;
        if (attempt > 200) throw std::runtime_error("connect_bridge: " + connected.dump());
        std::this_thread::sleep_for(5ms);
      }
      auto update = app.update({"local", file.string()});
      if (!update.last.value("complete", false)) {
        throw std::runtime_error("the update failed: " + update.last.dump());
      }
      return update;
    };

    // Warm-up of both paths, then alternately, so that drifts of the machine touch both alike.
    qiro::bench::raw_transfer(sim.mgmt_port(), image, qiro::DEFAULT_OTA_CHUNK_SIZE);
    app_update();
    std::vector<double> raw, client, update, paired;
    std::size_t notified = CHUNKS + 100;
    for (int i = 0; i < rounds; ++i) {
      raw.push_back(
          qiro::bench::raw_transfer(sim.mgmt_port(), image, qiro::DEFAULT_OTA_CHUNK_SIZE));
      const auto u = app_update();
      update.push_back(u.seconds);
      // Each update against the raw round just before it: a drift of the machine between
      // rounds then moves neither ratio.
      paired.push_back(u.seconds / raw.back());
      notified = std::min(notified, u.notified);
      client.push_back(qiro::bench::client_transfer(sim.mgmt_port(), image));
    }

    const double raw_s = qiro::bench::median(raw), update_s = qiro::bench::median(update);
    const double client_s = qiro::bench::median(client);
    const auto spread = [](const std::vector<double>& v) {
      return (*std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end())) * 1e3;
    };
    std::printf("image %zu bytes in %zu chunks of %zu bytes, %d rounds (median, spread max-min)\n",
                IMAGE_SIZE, CHUNKS, qiro::DEFAULT_OTA_CHUNK_SIZE, rounds);
    std::printf("raw stop-and-wait loop     : %8.1f ms  (spread %5.1f ms, %6.1f us per chunk)\n",
                raw_s * 1e3, spread(raw), raw_s * 1e6 / CHUNKS);
    std::printf("BridgeClient flash alone   : %8.1f ms  (spread %5.1f ms, %6.1f us per chunk)\n",
                client_s * 1e3, spread(client), client_s * 1e6 / CHUNKS);
    std::printf("update through --rpc       : %8.1f ms  (spread %5.1f ms, %6.1f us per chunk)\n",
                update_s * 1e3, spread(update), update_s * 1e6 / CHUNKS);
    std::printf("progress notifications read: at least %zu in every update\n", notified);
    std::printf("ratio client / raw         : %8.3f\n", client_s / raw_s);
    std::printf("ratio update / client      : %8.3f\n", update_s / client_s);
    std::printf("ratio update / raw         : %8.3f  (goal <= 1.1)\n", update_s / raw_s);
    std::printf("  round by round           : %8.3f  (min %.3f, max %.3f)\n",
                qiro::bench::median(paired), *std::min_element(paired.begin(), paired.end()),
                *std::max_element(paired.begin(), paired.end()));
    // The figures stand for an update that told its client about every chunk.
    if (notified < CHUNKS) {
      std::fprintf(stderr, "bench_update: an update told its client of %zu chunks of %zu\n",
                   notified, CHUNKS);
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_update: %s\n", e.what());
    return 1;
  }
}
