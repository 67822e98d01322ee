// The firmware update operations of the application, driven over `qiro-config --rpc` against
// the unit simulator and a loopback HTTPS stand-in for the update service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/support/fake_unit.hpp"
#include "integration/support/gbl_image.hpp"
#include "integration/support/https_server.hpp"
#include "integration/support/unit_sim.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "support/child_process.hpp"
#include "support/fake_window.hpp"
#include "support/hex.hpp"
#include "support/wait_until.hpp"

namespace qiro {
namespace {

// Ordered, so that comparisons also pin the key order the page sees.
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::gbl_image;
using test::TempDir;
using test::to_hex;
using test::UnitSim;
using test::tls::HttpsServer;
using test::tls::TestCa;

// The catalogue path without its device parameter. The app is given this URL through
// QIRO_OTA_API_URL and appends the parameter itself, so routes and expected requests are written
// as kListPath + "&device=90".
const std::string kListPath = "/services/api/kevan-ota.php?type=ZB&format=keva&idx=0";
// RpcApp::handle() recognises a progress script by exactly this text and by the closing ");". If
// the wording the app sends changes, no notification is recorded and the waits below run into
// their time limits.
const std::string kProgressPrefix = "window.onOtaProgress && window.onOtaProgress(";

void write_file(const std::filesystem::path& path, const std::string& data) {
  // Several cases write different data under one name, so the old content has to go: a shorter
  // image must not keep the tail of a longer one. The stream is closed on return, which puts the
  // data in the file before the app is told of it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// `qiro-config --rpc` as a child process: requests go to its stdin, responses and
// notifications are read from its stdout by a reader thread, file dialogs are answered
// from a queue. Stdin is closed and the process reaped on destruction.
class RpcApp {
 public:
  // Needs XDG_CONFIG_HOME in env, since at() throws without it. Both checks come before the
  // process and the reader thread exist, so a constructor that throws there leaves nothing
  // running.
  explicit RpcApp(const std::map<std::string, std::string>& env) {
    const char* bin = std::getenv("QIRO_CONFIG_BIN");
    if (bin == nullptr) throw std::runtime_error("QIRO_CONFIG_BIN is not set");
    test::ChildOptions options;
    options.argv = {bin, "--rpc"};
    for (const auto& [name, value] : env) options.env.emplace_back(name, value);
    // The app's error output goes to a file in the test's own directory, so that the destructor
    // can quote it when the exit status is not 0.
    stderr_path_ = env.at("XDG_CONFIG_HOME") + "/qiro-config.stderr";
    options.stderr_file = stderr_path_;
    process_ = std::make_unique<test::ChildProcess>(options);
    // Started last: read_loop() uses process_, and handle() uses the mutexes and containers, which
    // are all constructed before the constructor body runs.
    reader_ = std::thread([this] { read_loop(); });
  }

  // The app must end by itself, with status 0, once its input has ended.
  ~RpcApp() {
    // The end of input is what tells the app to leave. The reader keeps draining the app's output
    // meanwhile, so the app cannot hang on a full pipe while it shuts down.
    close_input();
    const auto status = process_->wait_exit(3s);
    if (!status) {
      // A process that is still alive keeps its output open, and the join below would wait for the
      // reader, which sits in a read of up to an hour. Ending the process first makes the join
      // return.
      process_->stop(0ms);
      ADD_FAILURE() << "qiro-config did not exit after the end of its input";
    } else if (*status != 0) {
      std::ifstream err(stderr_path_);
      ADD_FAILURE() << "qiro-config ended with status " << *status << ":\n" << err.rdbuf();
    }
    reader_.join();
  }

  RpcApp(const RpcApp&) = delete;
  RpcApp& operator=(const RpcApp&) = delete;

  // Sends one request and waits for its response's "result"; fails the test on an error.
  json call(const std::string& method, json params = json::array(),
            std::chrono::milliseconds limit = 20s) {
    int id = 0;
    {
      // The lock covers the id alone and is gone before send(). Were it held during a write that
      // blocks on a full pipe, the reader could not record messages, and the app could in turn
      // block on its own output.
      std::lock_guard lock(mutex_);
      id = next_id_++;
    }
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    std::unique_lock lock(mutex_);
    // The response may be in the map before this wait begins. The predicate is tested first, so an
    // early arrival is not missed, and it looks for this id, so responses to other calls may come
    // in between or in another order.
    if (!changed_.wait_for(lock, limit, [&] { return responses_.count(id) != 0; })) {
      ADD_FAILURE() << "no response to " << method;
      // The null value makes a caller that reads a key from it throw a type error, so the test
      // ends there instead of continuing with made-up data.
      return json();
    }
    const json response = responses_.at(id);
    EXPECT_TRUE(response.contains("result")) << response.dump();
    // An error response has been reported by the expectation above and yields null here, as a
    // timeout does.
    return response.value("result", json());
  }

  // The progress states pushed to the page since `from` (an index into all of them).
  std::vector<json> ota_notifications(std::size_t from = 0) {
    std::lock_guard lock(mutex_);
    // An index past the end is clamped to the current size and gives an empty list.
    return {progress_.begin() + static_cast<std::ptrdiff_t>(std::min(from, progress_.size())),
            progress_.end()};
  }
  std::size_t ota_notification_count() {
    std::lock_guard lock(mutex_);
    return progress_.size();
  }

  // Waits for the notification that ends the update started after index `from` and returns
  // every notification of that update.
  std::vector<json> wait_update_end(std::size_t from, std::chrono::milliseconds limit = 20s) {
    // The scan starts at `from`, so the end of an earlier update is not mistaken for this one's.
    // `from` must be a count taken before the start: it is used unclamped, which holds because
    // progress_ only grows. After a timeout the notifications received so far are returned.
    std::unique_lock lock(mutex_);
    const bool ended = changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < progress_.size(); ++i) {
        if (!progress_[i].at("in_progress").get<bool>()) return true;
      }
      return false;
    });
    EXPECT_TRUE(ended) << "the update did not end";
    return {progress_.begin() + static_cast<std::ptrdiff_t>(from), progress_.end()};
  }

  // The answer to the next file dialog: a list of paths, or null for a cancelled dialog.
  void queue_dialog_answer(json result) {
    // Nothing is notified, because handle() looks into the queue at the moment the app asks. An
    // answer has to be queued before the call that opens the dialog; an empty queue is answered
    // with null, the same as a cancelled dialog.
    std::lock_guard lock(mutex_);
    dialog_answers_.push_back(std::move(result));
  }
  std::vector<json> dialog_requests() {
    std::lock_guard lock(mutex_);
    return dialog_requests_;
  }

 private:
  void send(const json& message) {
    // Two threads write to the app: the test through call() and the reader when it answers a
    // dialog. The lock keeps their lines from mixing. Once the input is closed a message is
    // dropped, so a dialog request during shutdown does not write to a closed pipe.
    std::lock_guard lock(write_mutex_);
    if (input_open_) process_->write_stdin(message.dump() + "\n");
  }

  void close_input() {
    std::lock_guard lock(write_mutex_);
    process_->close_stdin();
    input_open_ = false;
  }

  // Until the output ends (the app exited).
  void read_loop() {
    while (const auto line = process_->read_line(std::chrono::hours(1))) handle(json::parse(*line));
  }

  // Runs on the reader thread and sorts messages into three kinds: a dialog request is answered at
  // once, a progress script is parsed and stored, and a message with an integer id is kept as the
  // response to call(). The last two wake the waiting test thread. An exception escaping from here
  // would end the whole test program.
  void handle(const json& message) {
    const std::string method = message.value("method", "");
    if (method == "open_file_dialog") {
      json answer;
      {
        // The scope ends before send() takes write_mutex_. No code in this class holds both
        // mutexes at once, so there is no lock order to keep.
        std::lock_guard lock(mutex_);
        dialog_requests_.push_back(message);
        if (!dialog_answers_.empty()) {
          answer = dialog_answers_.front();
          dialog_answers_.erase(dialog_answers_.begin());
        }
      }
      // The id is echoed from the app's request. The app numbers its requests itself, so such an
      // id may equal one of the test's; returning here keeps the request out of responses_, where
      // it would pass for an answer.
      send({{"jsonrpc", "2.0"}, {"id", message.at("id")}, {"result", answer}});
      return;
    }
    std::lock_guard lock(mutex_);
    if (method == "evaluate_js") {
      const std::string script = message.at("params").at("script");
      if (script.starts_with(kProgressPrefix) && script.ends_with(");")) {
        // Cuts out the argument between prefix and ");". The prefix has 45 characters and the
        // ending 2, so a script of 147 characters leaves 147 - 45 - 2 = 100 characters of JSON.
        progress_.push_back(json::parse(
            script.substr(kProgressPrefix.size(), script.size() - kProgressPrefix.size() - 2)));
      }
    } else if (message.contains("id") && message.at("id").is_number_integer()) {
      // Entries stay in the map for the life of the app and ids are not reused, so a response that
      // comes after its call has timed out cannot be taken for another call's.
      responses_[message.at("id").get<int>()] = message;
    }
    changed_.notify_all();
  }

  std::string stderr_path_;
  std::unique_ptr<test::ChildProcess> process_;
  std::thread reader_;

  std::mutex write_mutex_;  // guards input_open_ and whole lines written to the app's input
  bool input_open_ = true;
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  int next_id_ = 1;
  std::map<int, json> responses_;
  // Append only: wait_update_end() and its callers use positions in it to tell one update from the
  // next.
  std::vector<json> progress_;
  std::vector<json> dialog_answers_;
  // Whole messages are kept, so that a test can check the parameters the app sent with a dialog.
  std::vector<json> dialog_requests_;
};

// The certificate authority and the HTTPS service are created once for the suite. Each test has
// its own directory, app and simulators, so settings and connections do not carry over, while
// anything set on the service does unless SetUp() clears it.
class BridgeFirmware : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_dir_ = new TempDir();
    ca_ = new TestCa(shared_dir_->path(), "service-ca");
    service_ = new HttpsServer(shared_dir_->path(), ca_->issue("service", "IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the service and the authority were both built on the shared
    // directory, which therefore goes last.
    delete service_;
    delete ca_;
    delete shared_dir_;
  }

  void SetUp() override {
    // The service outlives each test. Left-over routes could answer a request that should fail,
    // and left-over requests would show up in service_paths().
    service_->set_routes(json::object());
    service_->clear_requests();
  }

  RpcApp& app() {
    // The app starts on first use, so tests that drive a ProtocolBridge in this process run no
    // child. Its settings and home directory are the test's own, and NO_PROXY keeps loopback
    // requests from being sent through a proxy of the machine.
    if (!app_) {
      app_ = std::make_unique<RpcApp>(
          std::map<std::string, std::string>{{"XDG_CONFIG_HOME", dir_.path().string()},
                                             {"HOME", dir_.path().string()},
                                             {"QIRO_OTA_API_URL", service_->url(kListPath)},
                                             {"QIRO_CA_BUNDLE", ca_->cert_pem().string()},
                                             {"NO_PROXY", "127.0.0.1,localhost"}});
    }
    return *app_;
  }

  // Starts a simulator on loopback (quiet, no discovery) with extra flags and connects to it.
  UnitSim& connect_sim(std::vector<std::string> flags = {}) {
    std::vector<std::string> args{"--no-discovery", "--quiet", "--log-interval", "0",
                                  "--reboot-delay", "0.2"};
    args.insert(args.end(), flags.begin(), flags.end());
    // Every simulator stays alive until the test ends, so a second call makes the app leave a unit
    // that still runs. They are held by pointer, which keeps the returned reference valid when the
    // vector grows.
    sims_.push_back(std::make_unique<UnitSim>(args));
    UnitSim& sim = *sims_.back();
    const json result = app().call("connect_bridge", {sim.host(), sim.mgmt_port()});
    EXPECT_EQ(result.value("success", false), true) << result.dump();
    return sim;
  }

  // Starts an update and returns every progress notification up to its end.
  std::vector<json> run_update(const json& params) {
    // Counted before the start, because the first notifications can arrive ahead of the response.
    // The braces at the call decide the form of params: {"local", path} becomes an array of
    // positional arguments, whereas a list of pairs such as {{"source_type", "online"}, ...}
    // becomes an object of named ones.
    const std::size_t from = app().ota_notification_count();
    EXPECT_EQ(app().call("start_firmware_flash", params), json({{"success", true}}));
    auto notes = app().wait_update_end(from);
    if (notes.empty()) {
      // Callers read the last notification: give them one without keys, so that they fail
      // on a missing key rather than read past the end.
      ADD_FAILURE() << "the update sent no notification";
      notes.push_back(json::object());
    }
    return notes;
  }

  // Waits until the connected unit answers from the image it has just been flashed with,
  // which its boot reason shows; until then it is still on its old image or rebooting.
  bool wait_booted_into_new_image() {
    // While the unit is away get_status may answer with an error, which has no "status" key. The
    // success test therefore stands first and lets the poll go on instead of throwing.
    return test::wait_until([&] {
      const json status = app().call("get_status");
      return status.value("success", false) &&
             status.at("status").at("boot_reason") == qiro::BOOT_REASON_OTA_INSTALLED;
    });
  }

  std::filesystem::path local_file(const std::string& name, const std::string& data) {
    const auto path = dir_.path() / name;
    write_file(path, data);
    return path;
  }

  std::vector<std::string> service_paths() {
    std::vector<std::string> out;
    // Paths include the query string and keep the order of arrival, so one comparison checks what
    // was asked, how often and in which order.
    for (const auto& r : service_->requests()) out.push_back(r.at("path"));
    return out;
  }

  // Replaces the whole route table, so a test fills extra_routes_ before calling this. An extra
  // route with the same path as the catalogue would win, since it is written later.
  void serve_catalogue(std::uint32_t device, const json& catalogue) {
    json routes = json::object();
    routes[kListPath + "&device=" + std::to_string(device)] = {{"body", catalogue.dump()}};
    for (const auto& [path, route] : extra_routes_.items()) routes[path] = route;
    service_->set_routes(routes);
  }

  static inline TempDir* shared_dir_ = nullptr;
  static inline TestCa* ca_ = nullptr;
  static inline HttpsServer* service_ = nullptr;

  // Members are destroyed in reverse order. The directory comes first here because the app's
  // destructor may still read the error output stored in it.
  TempDir dir_;
  json extra_routes_ = json::object();
  std::vector<std::unique_ptr<UnitSim>> sims_;
  std::unique_ptr<RpcApp> app_;  // destroyed before the simulators
};

// (state, stage) of each notification.
std::vector<std::pair<std::string, std::string>> steps_of(const std::vector<json>& notes) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& n : notes) out.emplace_back(n.at("state"), n.at("stage"));
  return out;
}

TEST_F(BridgeFirmware, LocalUpdateReportsEveryStepInOrderAndEndsComplete) {
  connect_sim();
  const std::string image = gbl_image("KEVA-MG24", 2500);
  const auto path = local_file("unit.gbl", image);

  // With 2500 bytes the image goes out as chunks of 1024, 1024 and 452 bytes, which gives three
  // FLASHING steps between three PREPARING ones and the three that close the update.
  const auto notes = run_update({"local", path.string()});

  using Step = std::pair<std::string, std::string>;
  // The stage texts of the first two chunks are taken from the notifications themselves, so they
  // are not checked, but their state and position are. The size tests keep a short list from being
  // read past its end while this table is built.
  const std::vector<Step> expected{
      {"PREPARING", "Loading unit.gbl..."},
      {"PREPARING", "Initializing flash storage slot..."},
      {"PREPARING", "Erasing flash slot..."},
      {"FLASHING", notes.size() > 3 ? notes[3].at("stage").get<std::string>() : ""},
      {"FLASHING", notes.size() > 4 ? notes[4].at("stage").get<std::string>() : ""},
      {"FLASHING", "100%"},
      {"VERIFYING", "Verifying GBL image..."},
      {"REBOOTING", "Rebooting and installing firmware..."},
      {"REBOOTING", "Firmware verified. Device is rebooting into the new image..."}};
  // Must be an ASSERT: equality also fixes the count at nine, and the loop below indexes the two
  // nine-element tables by notification.
  ASSERT_EQ(steps_of(notes), expected);
  const std::vector<int> written{0, 0, 0, 1024, 2048, 2500, 2500, 2500, 2500};
  // Percentages are rounded down: 1024 of 2500 is 40.96 and gives 40, 2048 of 2500 is 81.92 and
  // gives 81.
  const std::vector<int> percent{0, 0, 0, 40, 81, 100, 100, 100, 100};
  for (std::size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE(notes[i].dump());
    EXPECT_EQ(notes[i].at("bytes_written"), written[i]);
    EXPECT_EQ(notes[i].at("percent"), percent[i]);
    // The first notification is sent before the file has been loaded, so its size is still 0.
    EXPECT_EQ(notes[i].at("total_size"), i == 0 ? 0 : 2500);
    EXPECT_EQ(notes[i].at("in_progress"), i + 1 < notes.size());
    EXPECT_EQ(notes[i].at("complete"), i + 1 == notes.size());
    EXPECT_TRUE(notes[i].at("error").is_null());
  }
  // The snapshot a page polls must agree with the last notification pushed to it. It also stays
  // readable after the update has ended.
  const json snapshot = app().call("get_ota_progress");
  EXPECT_EQ(snapshot, notes.back());
  // The key order of the progress object is part of what the page sees.
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"in_progress", "state", "stage", "percent",
                                            "bytes_written", "total_size", "error", "complete"}));
}

TEST_F(BridgeFirmware, OnlineUpdateByLinkByChannelAndFromTheCache) {
  const std::string image = gbl_image("KEVA-MG24", 1500);
  // Set before serve_catalogue(), which copies these routes into the table it installs. The two
  // paths serve the same bytes, so the recorded request is what shows which source was used.
  extra_routes_ = {{"/fw/stable.gbl", {{"body_hex", to_hex(image)}}},
                   {"/fw/picked.gbl", {{"body_hex", to_hex(image)}}}};
  // The first entry is not marked as production and links to a path that this service does not
  // serve, so an update that picked it for the stable channel would not complete.
  serve_catalogue(
      90,
      json::array({{{"rev", "1.3.0-rc1"}, {"link", "https://127.0.0.1:1/no"}},
                   {{"rev", "1.2.5"}, {"link", service_->url("/fw/stable.gbl")}, {"prod", true}}}));
  connect_sim();

  // The page's link is downloaded as it is; the catalogue is not asked.
  auto notes =
      run_update({{"source_type", "online"}, {"download_url", service_->url("/fw/picked.gbl")}});
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front().at("state"), "DOWNLOADING");
  EXPECT_EQ(notes.front().at("stage"), "Downloading firmware image...");
  EXPECT_EQ(notes.back().at("complete"), true) << notes.back().dump();
  // One request in all: had the catalogue been consulted, its path would stand in front of the
  // image's.
  EXPECT_EQ(service_paths(), std::vector<std::string>{"/fw/picked.gbl"});

  // Without a link the cached image of this connection is flashed with no request at all.
  service_->clear_requests();
  // The previous update ends while the unit is about to reboot. Starting again at once would run
  // the next transfer into that reboot.
  ASSERT_TRUE(wait_booted_into_new_image()) << "the unit reboots into the image first";
  notes = run_update({"online"});
  EXPECT_EQ(notes.back().at("complete"), true) << notes.back().dump();
  EXPECT_TRUE(service_paths().empty());

  // A reconnect empties the cache: the channel's newest production build is fetched.
  connect_sim();
  // Cleared after reconnecting, so the list below holds what the update itself requested.
  service_->clear_requests();
  notes = run_update({"online", "", "stable"});
  EXPECT_EQ(notes.back().at("complete"), true) << notes.back().dump();
  EXPECT_EQ(service_paths(),
            (std::vector<std::string>{kListPath + "&device=90", "/fw/stable.gbl"}));

  // No entry for the channel: the update form of 402, after asking the service.
  connect_sim();
  service_->clear_requests();
  // The service does answer with its two entries, but neither is taken for this channel. The
  // request list therefore stops at the catalogue, with no download tried.
  notes = run_update({"online", "", "beta"});
  EXPECT_EQ(notes.back().at("state"), "ERROR");
  EXPECT_EQ(notes.back().at("error"), "[Error 402] Failed to download firmware for device ID 90");
  EXPECT_EQ(service_paths(), std::vector<std::string>{kListPath + "&device=90"});
}

TEST_F(BridgeFirmware, FailuresEndInErrorWithTheirNumberedMessage) {
  const std::string good = gbl_image("KEVA-MG24", 2500);
  struct Case {
    const char* name;
    std::vector<std::string> sim_flags;
    json params;  // start_firmware_flash arguments; "$FILE" is replaced by the image's path
    std::string file_data;
    std::string error;
    std::string stage;
    int percent;
  };
  const std::string halted = "Upgrade halted on error";
  // The expected percentages show how far each transfer came. A failure on chunk 2 leaves one
  // chunk written, 1024 of 2500 bytes or 40; one on chunk 3 leaves 2048 bytes or 81; one at finish
  // leaves all 2500 or 100. Failures before the first chunk stay at 0. Status 9 has no name of its
  // own and is shown by its number.
  const Case cases[] = {
      {"missing file",
       {},
       {"local", "/nonexistent/unit.gbl"},
       "",
       "[Error 404] Firmware file not found: /nonexistent/unit.gbl",
       halted,
       0},
      {"unknown source type",
       {},
       {"usb", "$FILE"},
       good,
       "[Error 407] Unknown source type: usb",
       halted,
       0},
      {"empty file", {}, {"local", "$FILE"}, "", "[Error 407] Firmware data is empty", halted, 0},
      {"html page",
       {},
       {"local", "$FILE"},
       "<!DOCTYPE html><html><head></head></html>",
       "[Error 407] Firmware file contains HTML instead of a GBL binary (download was likely "
       "redirected to an SSO login portal)",
       halted,
       0},
      {"other model",
       {},
       {"local", "$FILE"},
       gbl_image("KEVA-MG26", 2500),
       "[Error 412] Firmware model mismatch: Firmware image is for 'KEVA-MG26', but target "
       "device is 'KEVA-MG24' (OTA ID 90)",
       "Upgrade halted on model mismatch",
       0},
      {"busy at begin",
       {"--ota-fail", "begin=BUSY"},
       {"local", "$FILE"},
       good,
       "[Error 411] Device is busy: Another operation or flash erase is in progress",
       halted,
       0},
      {"storage error",
       {"--ota-fail", "chunk:2=STORAGE_ERR"},
       {"local", "$FILE"},
       good,
       "[Error 410] Flash storage error: Target device failed to erase or write to storage slot",
       halted,
       40},
      {"rejected image",
       {"--ota-fail", "finish=VERIFY_FAIL"},
       {"local", "$FILE"},
       good,
       "[Error 409] Firmware verification failed: GBL image was rejected by bootloader (invalid "
       "signature or incompatible target)",
       halted,
       100},
      {"other unit status",
       {"--ota-fail", "chunk:3=9"},
       {"local", "$FILE"},
       good,
       "[Error 407] Upgrade failed during CHUNK: OTA_STATUS_9 (9)",
       halted,
       81},
      {"silence during chunks",
       {"--silent-after-chunks", "1"},
       {"local", "$FILE"},
       good,
       "[Error 408] Communication timeout during CHUNK: Target timed out responding to "
       "OTA_CHUNK at offset 1024",
       "Upgrade halted on timeout",
       40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new simulator, since the failure flags are fixed when it starts. The app
    // stays the same, so every case after the first also shows that an update can start after a
    // failed one.
    connect_sim(c.sim_flags);
    json params = c.params;
    // Other second arguments, such as the nonexistent path of the first case, are passed on as
    // they are.
    if (params[1] == "$FILE") params[1] = local_file("image.gbl", c.file_data).string();

    const auto notes = run_update(params);

    ASSERT_FALSE(notes.empty());
    const json& last = notes.back();
    EXPECT_EQ(last.at("state"), "ERROR");
    EXPECT_EQ(last.at("error"), c.error);
    EXPECT_EQ(last.at("stage"), c.stage);
    EXPECT_EQ(last.at("percent"), c.percent);
    EXPECT_EQ(last.at("in_progress"), false);
    EXPECT_EQ(last.at("complete"), false);
    // A failed update leaves its final state in place for a page that polls instead of listening.
    EXPECT_EQ(app().call("get_ota_progress"), last);
  }
}

TEST_F(BridgeFirmware, SecondStartWhileRunningIsRefusedAndLeavesTheRunningUpdateAlone) {
  // The slow erase keeps the first update running for at least that long, which leaves time for
  // the second start to arrive while it is in progress.
  connect_sim({"--ota-erase-delay", "1.5"});
  const auto path = local_file("unit.gbl", gbl_image("KEVA-MG24", 2000));
  const std::size_t from = app().ota_notification_count();
  ASSERT_EQ(app().call("start_firmware_flash", {"local", path.string()}),
            json({{"success", true}}));

  // The same file and arguments as the accepted start, so the running update is the one thing that
  // can make the answer differ.
  const json refused = app().call("start_firmware_flash", {"local", path.string()});
  EXPECT_EQ(refused, json({{"success", false},
                           {"error", "[Error 406] Firmware upgrade already in progress"}}));
  // The refusal must not reset or overwrite the progress of the update that is running.
  EXPECT_EQ(app().call("get_ota_progress").at("in_progress"), true);

  const auto notes = app().wait_update_end(from);
  EXPECT_EQ(notes.back().at("complete"), true) << notes.back().dump();
  EXPECT_EQ(notes.front().at("stage"), "Loading unit.gbl...") << "a second update started";
}

TEST_F(BridgeFirmware, WithoutAConnectionNothingStarts) {
  // Read before anything else is called, so that the comparison at the end can show that the
  // refused calls changed nothing in it.
  const json initial = app().call("get_ota_progress");
  EXPECT_EQ(initial, json({{"in_progress", false},
                           {"state", "IDLE"},
                           {"stage", "idle"},
                           {"percent", 0},
                           {"bytes_written", 0},
                           {"total_size", 0},
                           {"error", nullptr},
                           {"complete", false}}));
  const json not_connected = {{"success", false},
                              {"error", "[Error 101] Not connected to a device"}};
  EXPECT_EQ(app().call("start_firmware_flash", {"online"}), not_connected);
  EXPECT_EQ(app().call("check_firmware_update", {"stable"}), not_connected);
  EXPECT_EQ(app().call("get_ota_progress"), initial);
  EXPECT_TRUE(service_paths().empty());
}

TEST_F(BridgeFirmware, UpdateIsBoundToTheConnectionActiveWhenItWasAccepted) {
  const std::string image = gbl_image("KEVA-MG24", 1500);
  // The delayed answer holds the download open long enough for the reconnect below to happen in
  // the middle of it.
  extra_routes_ = {{"/fw/slow.gbl", {{"body_hex", to_hex(image)}, {"delay", 1.5}}}};
  serve_catalogue(90, json::array({{{"rev", "1.2.5"}, {"link", "https://x/a"}, {"prod", true}}}));
  connect_sim();

  // While the image downloads the page connects to another unit: the image must not go there.
  const std::size_t from = app().ota_notification_count();
  ASSERT_EQ(app().call("start_firmware_flash", {{"source_type", "online"},
                                                {"download_url", service_->url("/fw/slow.gbl")}}),
            json({{"success", true}}));
  // The new simulator has the same flags and thus the same model. A model check could not keep the
  // image away from it, so the refusal has to come from the connection having changed.
  connect_sim();
  const auto notes = app().wait_update_end(from);

  EXPECT_EQ(notes.back().at("state"), "ERROR");
  EXPECT_EQ(notes.back().at("error"), "[Error 101] Not connected to a device");
  for (const auto& n : notes) EXPECT_NE(n.at("state"), "FLASHING") << n.dump();
  // Nothing was cached for the new connection either: an update without link asks the service.
  service_->clear_requests();
  // A cached image would have been flashed without any request, as in the cache test above.
  // Reaching error 402 shows that this connection started with an empty cache.
  EXPECT_EQ(run_update({"online", "", "beta"}).back().at("error"),
            "[Error 402] Failed to download firmware for device ID 90");
  EXPECT_EQ(service_paths(), std::vector<std::string>{kListPath + "&device=90"});
}

TEST_F(BridgeFirmware, CheckListsTheChannelsUsableEntries) {
  // Of the nine entries four are usable. The other five are dropped on every channel because the
  // revision is empty, zero or absent, or because the link is null or false.
  const json catalogue = json::array({
      {{"rev", "1.4.0-dev"}, {"link", "https://x/dev.gbl"}, {"prod", false}, {"size", 1000.9}},
      {{"rev", "1.3.0"},
       {"link", "https://x/1.3.gbl"},
       {"prod", true},
       {"notes", "Fixes"},
       {"date", "2026-10-01"},
       {"size", "2048"}},
      {{"rev", ""}, {"link", "https://x/empty-rev.gbl"}, {"prod", true}},
      {{"rev", "1.2.0"}, {"link", nullptr}, {"prod", true}},
      {{"rev", 0}, {"link", "https://x/zero-rev.gbl"}, {"prod", true}},
      {{"rev", "1.1.5"}, {"link", false}, {"prod", true}},
      {{"link", "https://x/no-rev.gbl"}, {"prod", true}},
      {{"rev", "1.1.0"}, {"link", "https://x/string-prod.gbl"}, {"prod", "true"}},
      {{"rev", "1.0.0"}, {"link", "https://x/old.gbl"}, {"prod", true}, {"size", nullptr}},
  });
  serve_catalogue(90, catalogue);
  connect_sim();

  // Stable keeps the entries whose "prod" is the JSON value true. That leaves out 1.4.0-dev with
  // false and 1.1.0 with the string "true".
  const json stable = app().call("check_firmware_update", {"stable"});
  const json expected_stable = {{"success", true},
                                {"firmwares",
                                 {{{"version", "1.3.0"},
                                   {"link", "https://x/1.3.gbl"},
                                   {"notes", "Fixes"},
                                   {"prod", true},
                                   {"date", "2026-10-01"},
                                   {"size", 2048},
                                   {"update_required", false}},
                                  {{"version", "1.0.0"},
                                   {"link", "https://x/old.gbl"},
                                   {"notes", ""},
                                   {"prod", true},
                                   {"date", ""},
                                   {"size", nullptr},
                                   {"update_required", true}}}},
                                {"channel", "stable"}};
  EXPECT_EQ(stable, expected_stable);

  // The dev channel lists all four usable entries in catalogue order. The list is fetched again
  // for this call, so the two checks make two requests.
  const json dev = app().call("check_firmware_update", {"dev"});
  std::vector<std::string> versions;
  for (const auto& f : dev.at("firmwares")) versions.push_back(f.at("version"));
  EXPECT_EQ(versions, (std::vector<std::string>{"1.4.0-dev", "1.3.0", "1.1.0", "1.0.0"}));
  // Sizes are normalised to integers: 1000.9 is cut to 1000, the string "2048" becomes the number
  // 2048, and null stays null.
  EXPECT_EQ(dev.at("firmwares")[0].at("size"), 1000);
  // The string "true" is reported as false, in line with its absence from the stable list.
  EXPECT_EQ(dev.at("firmwares")[2].at("prod"), false);
  EXPECT_EQ(dev.at("channel"), "dev");
  // The check downloads nothing.
  EXPECT_EQ(service_paths(), std::vector<std::string>(2, kListPath + "&device=90"));
}

TEST_F(BridgeFirmware, CheckFailures) {
  struct Case {
    const char* name;
    json route;  // answer of the list endpoint
    std::string channel;
    std::string error;
  };
  // Two kinds of failure are told apart. Error 402 means the answer was read but offers nothing to
  // install, as with an object, an empty array or a "prod" of 1, which is not true. Error 403
  // means the list could not be fetched or used, down to a single size such as "12a".
  const Case cases[] = {
      {"object answer",
       {{"body", R"({"error": "no such device"})"}},
       "stable",
       "[Error 402] No firmware found for device ID 90"},
      {"empty array", {{"body", "[]"}}, "stable", "[Error 402] No firmware found for device ID 90"},
      {"no usable entry on the channel",
       {{"body", R"([{"rev": "1.0", "link": "https://x/a", "prod": 1}])"}},
       "stable",
       "[Error 402] No firmware found on channel 'stable' for device ID 90"},
      {"size that is not an integer",
       {{"body", R"([{"rev": "1.0", "link": "https://x/a", "prod": true, "size": "12a"}])"}},
       "stable",
       "[Error 403] Failed to check firmware: Invalid firmware size: \"12a\""},
      {"not JSON", {{"body", "<html>"}}, "dev", ""},
      {"not found",
       {{"status", 404}, {"reason", "Not Found"}},
       "stable",
       "[Error 403] Failed to check firmware: HTTP Error 404: Not Found"},
      {"server error",
       {{"status", 500}, {"reason", "Internal Server Error"}},
       "stable",
       "[Error 403] Failed to check firmware: HTTP Error 500: Internal Server Error"},
  };
  connect_sim();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->set_routes({{kListPath + "&device=90", c.route}});
    const json result = app().call("check_firmware_update", {c.channel});
    EXPECT_EQ(result.at("success"), false);
    // Exactly "success" and "error": a failed check carries no firmware list or channel beside its
    // message.
    ASSERT_EQ(result.size(), 2u) << result.dump();
    // For the answer that is not JSON the rest of the message is left open, so only its beginning
    // is compared.
    if (c.error.empty()) {
      EXPECT_TRUE(result.at("error").get<std::string>().starts_with(
          "[Error 403] Failed to check firmware: Firmware list is not valid JSON"))
          << result.dump();
    } else {
      EXPECT_EQ(result.at("error"), c.error);
    }
  }
}

TEST_F(BridgeFirmware, DeeplyNestedCatalogueIsRefusedLikeAnyInvalidList) {
  // About 200 KB: 100,000 nested arrays as the value of one key of the first entry.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  connect_sim();
  // The depth limit must hold wherever the nesting sits, whether under a key that selects an entry
  // or under one that is merely displayed.
  for (const char* key : {"notes", "size", "rev", "link", "date"}) {
    SCOPED_TRACE(key);
    std::string entry = R"({"rev": "1.0", "link": "https://127.0.0.1:1/a", "prod": true})";
    // Position 1 is just behind the opening brace, so the nested value comes first. For "rev" and
    // "link" the key then occurs twice, with the plain value second; the list must be refused even
    // though a usable value follows.
    entry.insert(1, "\"" + std::string(key) + "\": " + deep + ", ");
    service_->set_routes({{kListPath + "&device=90", {{"body", "[" + entry + "]"}}}});

    EXPECT_EQ(app().call("check_firmware_update", {"dev"}),
              json({{"success", false},
                    {"error",
                     "[Error 403] Failed to check firmware: Firmware list is not usable: JSON "
                     "nesting deeper than 128 levels"}}));
    // The update path reads the same list but reports the problem under 407, where the check uses
    // 403.
    const auto notes = run_update({"online", "", "dev"});
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().at("error"),
              "[Error 407] Firmware list is not usable: JSON nesting deeper than 128 levels");
  }
  // After ten refusals, two for each key, the same process must still answer: the nesting must not
  // have exhausted its stack.
  EXPECT_EQ(app().call("get_status").at("success"), true);
}

TEST_F(BridgeFirmware, EndlessAnswersOfTheServiceAreCutAtTheirCap) {
  // The route streams 64 << 20 = 67,108,864 bytes and declares 50,000,000,000, a length that does
  // not fit in 32 bits. The app has to stop at its own cap whatever length is announced.
  const json endless = {{"stream_bytes", 64 << 20}, {"declared_length", 50'000'000'000LL}};
  service_->set_routes({{kListPath + "&device=90", endless}, {"/endless.gbl", endless}});
  connect_sim();
  EXPECT_EQ(app().call("check_firmware_update", {"stable"}),
            json({{"success", false},
                  {"error", "[Error 403] Failed to check firmware: Response from " +
                                service_->url(kListPath + "&device=90") + " is larger than " +
                                std::to_string(qiro::MAX_FIRMWARE_LIST_BYTES) + " bytes"}}));
  // The catalogue is endless too. The error names the image's URL, which shows that a link passed
  // as the fourth argument is downloaded without reading the catalogue first.
  const auto notes = run_update({"online", "", "stable", service_->url("/endless.gbl")});
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().at("error"),
            "[Error 407] Response from " + service_->url("/endless.gbl") + " is larger than " +
                std::to_string(qiro::MAX_FIRMWARE_IMAGE_BYTES) + " bytes");
}

TEST_F(BridgeFirmware, AFileLargerThanTheImageBoundIsRefusedBeforeItIsRead) {
  connect_sim();
  // The first size is the smallest one refused. 2 << 30 no longer fits a signed 32-bit integer,
  // and (4 << 30) + 1024 cut to 32 bits would be 1024 and look like a small file.
  for (const std::uint64_t size : {std::uint64_t{qiro::MAX_FIRMWARE_IMAGE_BYTES} + 1,
                                   std::uint64_t{2} << 30, (std::uint64_t{4} << 30) + 1024}) {
    SCOPED_TRACE(size);
    // Sparse: no disk space used, but reading it would take that much memory.
    const auto path = local_file("huge.gbl", "");
    std::filesystem::resize_file(path, size);
    const auto notes = run_update({"local", path.string()});
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().at("error"),
              "[Error 407] Firmware file " + path.string() + " is larger than " +
                  std::to_string(qiro::MAX_FIRMWARE_IMAGE_BYTES) + " bytes");
    // The size stays 0 because the refusal comes before the file has been accepted as an image.
    EXPECT_EQ(notes.back().at("total_size"), 0);
  }
}

// A window whose page arrives over the network lets it have read only the files it sent:
// any other path is missing to it, whatever the file.
TEST_F(BridgeFirmware, ALocalPathTheWindowDoesNotAllowIsNeverRead) {
  app::ProtocolBridge bridge(dir_.path() / "settings.json");
  // Both files hold the same valid image, so the path alone can make the two updates end
  // differently.
  const auto uploaded = local_file("uploaded.gbl", gbl_image("KEVA-MG24", 1000));
  const auto other = local_file("other.gbl", gbl_image("KEVA-MG24", 1000));
  auto window = std::make_shared<test::FakeWindow>();
  window->allow_local_files(std::set<std::string>{uploaded.string()});
  bridge.set_window(window);
  sims_.push_back(std::make_unique<UnitSim>(std::vector<std::string>{"--no-discovery", "--quiet"}));
  ASSERT_EQ(bridge.connect_bridge(sims_.back()->host(), sims_.back()->mgmt_port()).at("success"),
            true);
  const auto update = [&](const std::filesystem::path& path) {
    // A start is accepted even for a path that will be refused. The file is examined later, so the
    // error shows up in the progress and not in this answer.
    EXPECT_EQ(bridge.start_firmware_flash("local", path.string()).at("success"), true);
    app::Json progress;
    EXPECT_TRUE(test::wait_until(
        [&] {
          progress = bridge.get_ota_progress();
          return progress.at("in_progress") == false;
        },
        20s));
    // After a timeout this is the last state polled, and the checks at the caller then show how
    // far the update came.
    return progress;
  };

  app::Json progress = update(other);
  // The answer is the one given for a missing file, so the page cannot learn from it whether the
  // file exists.
  EXPECT_EQ(progress.at("error"), "[Error 404] Firmware file not found: " + other.string());
  EXPECT_EQ(progress.at("total_size"), 0);
  progress = update(uploaded);
  EXPECT_EQ(progress.at("complete"), true) << progress.dump();
  EXPECT_EQ(progress.at("bytes_written"), 1000);
}

TEST_F(BridgeFirmware, UnitWithoutOtaDeviceIdIsNeverLookedUp) {
  // With an id of 0 the app has no device to ask the catalogue about, so it must stop before any
  // request.
  connect_sim({"--ota-device-id", "0"});
  EXPECT_EQ(app().call("check_firmware_update", {"stable"}),
            json({{"success", false},
                  {"error",
                   "[Error 401] Connected device does not report an OTA Device ID. Online update "
                   "is disabled to prevent flashing wrong firmware."}}));
  // Unlike the check, which answers directly, the update is accepted first and delivers its
  // failure as a notification, with "aborted" in place of "is disabled".
  const auto notes = run_update({"online"});
  EXPECT_EQ(notes.back().at("error"),
            "[Error 401] Connected device does not report an OTA Device ID. Online update "
            "aborted to prevent flashing wrong firmware.");
  EXPECT_TRUE(service_paths().empty());
}

TEST_F(BridgeFirmware, LocalFileDialog) {
  // The content is no firmware image. Selecting a file reports its path, name and size without
  // judging what is in it.
  const auto path = local_file("picked.gbl", std::string(1234, 'x'));
  // Answers are handed out in the order queued, one for each dialog: an existing file, a cancelled
  // dialog, and a path at which no file was created.
  app().queue_dialog_answer(json::array({path.string()}));
  app().queue_dialog_answer(nullptr);
  app().queue_dialog_answer(json::array({(dir_.path() / "gone.gbl").string()}));

  EXPECT_EQ(app().call("select_local_firmware_file"), json({{"success", true},
                                                            {"file_path", path.string()},
                                                            {"file_name", "picked.gbl"},
                                                            {"file_size", 1234}}));
  EXPECT_EQ(app().call("select_local_firmware_file"),
            json({{"success", false}, {"cancelled", true}}));
  EXPECT_EQ(
      app().call("select_local_firmware_file"),
      json({{"success", false},
            {"error", "[Error 404] File not found: " + (dir_.path() / "gone.gbl").string()}}));

  const auto requests = app().dialog_requests();
  // Must hold before the first request is indexed. It also shows that each of the three calls
  // opened one dialog of its own.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].at("params").at("file_types"),
            json({"GBL Firmware (*.gbl;*.bin)", "All files (*.*)"}));
}

// The check a chosen file gets before Install: what the image is built for and whether the
// connected unit takes it, by the same model test the transfer makes.
TEST_F(BridgeFirmware, AChosenFileIsInspectedAgainstTheConnectedUnit) {
  struct Case {
    const char* name;
    std::string data;
    json verdict;  // the keys after file_size
  };
  // Even for a file that is no image the connected unit's model is given. "matches" is null and
  // not false, because there was nothing to compare.
  const json no_gbl = {{"is_gbl", false},
                       {"product_id", nullptr},
                       {"unit_model", "KEVA-MG24"},
                       {"matches", nullptr},
                       {"mismatch", nullptr}};
  // Works on a copy, so no_gbl stays unchanged for the next case. "problem" ends up as the last
  // key here; the loop that builds the expected answer puts it in its place.
  const auto not_gbl = [&](const char* problem) {
    json verdict = no_gbl;
    verdict["problem"] = problem;
    return verdict;
  };
  const Case cases[] = {
      {"matching image",
       gbl_image("KEVA-MG24", 3000),
       {{"is_gbl", true},
        {"problem", nullptr},
        {"product_id", "KEVA-MG24"},
        {"unit_model", "KEVA-MG24"},
        {"matches", true},
        {"mismatch", nullptr}}},
      {"image for another board",
       gbl_image("KEVA-MG26", 2000),
       {{"is_gbl", true},
        {"problem", nullptr},
        {"product_id", "KEVA-MG26"},
        {"unit_model", "KEVA-MG24"},
        {"matches", false},
        {"mismatch",
         "Firmware image is for 'KEVA-MG26', but target device is 'KEVA-MG24' (OTA ID 90)"}}},
      {"image for any board",
       gbl_image("DIY", 1000),
       {{"is_gbl", true},
        {"problem", nullptr},
        {"product_id", "DIY"},
        {"unit_model", "KEVA-MG24"},
        {"matches", true},
        {"mismatch", nullptr}}},
      {"text file", "release notes\n",
       not_gbl("Not a GBL image: no application tag names what it is built for")},
      {"web page", "<!DOCTYPE html><html><head></head></html>",
       not_gbl("Not a GBL image: the file is a web page")},
      {"empty file", "", not_gbl("Not a GBL image: the file is empty")},
  };
  connect_sim();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = local_file("chosen.bin", c.data);
    json expected = {{"success", true},
                     {"file_path", path.string()},
                     {"file_name", "chosen.bin"},
                     {"file_size", c.data.size()}};
    // The keys are added one by one in the order of the answer, because the comparison of these
    // ordered objects depends on it. Merging the verdict as it stands would put "problem" last for
    // the files that are no image.
    for (const char* key :
         {"is_gbl", "problem", "product_id", "unit_model", "matches", "mismatch"}) {
      expected[key] = c.verdict.at(key);
    }
    EXPECT_EQ(app().call("inspect_firmware_file", {path.string()}), expected);
  }
  // Inspecting must leave the update state alone: no notification is sent and the progress still
  // reads idle.
  EXPECT_EQ(app().ota_notification_count(), 0u) << "inspecting started an update";
  EXPECT_EQ(app().call("get_ota_progress").at("state"), "IDLE");

  // The transfer keeps its own check, and it says what the inspection said.
  const auto other = local_file("other.gbl", gbl_image("KEVA-MG26", 2000));
  // The message is the "mismatch" text of the inspection behind the prefix of error 412. If the
  // two checks drifted apart, a page could call a file suitable that the transfer then refuses.
  EXPECT_EQ(run_update({"local", other.string()}).back().at("error"),
            "[Error 412] Firmware model mismatch: Firmware image is for 'KEVA-MG26', but target "
            "device is 'KEVA-MG24' (OTA ID 90)");
}

// The size tested before reading sizes the buffer, but a file may hold more by then (or, like
// this one, state no size at all): it is read on to its end.
TEST_F(BridgeFirmware, AFileHoldingMoreThanItsStatedSizeIsReadToItsEnd) {
  const std::filesystem::path path = "/proc/version";
  // The test depends on a file that states a size of 0 and yet has content. Both halves are
  // asserted, since an ordinary or an empty file would prove nothing.
  ASSERT_EQ(std::filesystem::file_size(path), 0u) << "a file that states no size";
  std::ifstream in(path, std::ios::binary);
  // Reads until the end of the stream without using the stated size, so it gives an independent
  // length to compare with.
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(content.empty());
  const json inspected = app().call("inspect_firmware_file", {path.string()});
  EXPECT_EQ(inspected.at("file_size"), content.size()) << inspected.dump();
}

TEST_F(BridgeFirmware, InspectingNeedsAReadableFileButNoUnit) {
  const auto image = local_file("unit.gbl", gbl_image("Tovo26", 1000));
  // No unit: the image is described, with nothing to compare it with.
  EXPECT_EQ(app().call("inspect_firmware_file", json::object({{"file_path", image.string()}})),
            json({{"success", true},
                  {"file_path", image.string()},
                  {"file_name", "unit.gbl"},
                  {"file_size", 1000},
                  {"is_gbl", true},
                  {"problem", nullptr},
                  {"product_id", "Tovo26"},
                  {"unit_model", nullptr},
                  {"matches", nullptr},
                  {"mismatch", nullptr}}));
  // A unit that names no model (no board name, an unknown OTA id) cannot be compared either.
  connect_sim({"--board-name", "", "--ota-device-id", "7"});
  // This call passes the path as a positional argument, the one above as a named one; both forms
  // must be accepted.
  const json unknown = app().call("inspect_firmware_file", {image.string()});
  EXPECT_EQ(unknown.at("unit_model"), nullptr) << unknown.dump();
  EXPECT_EQ(unknown.at("matches"), nullptr) << unknown.dump();

  const std::string gone = (dir_.path() / "gone.gbl").string();
  EXPECT_EQ(app().call("inspect_firmware_file", {gone}),
            json({{"success", false}, {"error", "[Error 404] File not found: " + gone}}));
  // A directory exists but is not a file, so it gets the same answer as a path that is missing.
  EXPECT_EQ(app().call("inspect_firmware_file", {dir_.path().string()}).at("error"),
            "[Error 404] File not found: " + dir_.path().string());
  // Sparse: refused by its size, before anything is read.
  const auto huge = local_file("huge.gbl", "");
  // 2 << 30 bytes is 2 GiB. The size bound is reported as 405 here and as 407 by an update, with
  // the same wording after the prefix.
  std::filesystem::resize_file(huge, std::uint64_t{2} << 30);
  EXPECT_EQ(app().call("inspect_firmware_file", {huge.string()}),
            json({{"success", false},
                  {"error", "[Error 405] Error selecting file: Firmware file " + huge.string() +
                                " is larger than " +
                                std::to_string(qiro::MAX_FIRMWARE_IMAGE_BYTES) + " bytes"}}));
}

// In a window whose page arrives over the network only the files the page uploaded can be
// inspected, as only those can be flashed; and inspecting sends the unit nothing of the image.
TEST_F(BridgeFirmware, InspectingFollowsTheWindowsFileRuleAndSendsNoImage) {
  test::FakeUnit unit;
  qiro::StatusResponse status = test::normal_status();
  // The unit needs a model of its own, since without one the inspection has nothing to compare and
  // "matches" would be null.
  status.set_board_name("KEVA-MG24");
  unit.set_status(status);
  app::ProtocolBridge bridge(dir_.path() / "settings.json");
  // Both images are for another board, so a result of false for "matches" shows that the uploaded
  // file was really read and compared.
  const auto uploaded = local_file("uploaded.gbl", gbl_image("KEVA-MG26", 1000));
  const auto other = local_file("other.gbl", gbl_image("KEVA-MG26", 1000));
  auto window = std::make_shared<test::FakeWindow>();
  window->allow_local_files(std::set<std::string>{uploaded.string()});
  bridge.set_window(window);
  ASSERT_EQ(bridge.connect_bridge(unit.host(), unit.port()).at("success"), true);
  // Drops the frames of the connect, so that those examined at the end were received after it.
  unit.clear();

  EXPECT_EQ(
      bridge.inspect_firmware_file(other.string()),
      app::Json({{"success", false}, {"error", "[Error 404] File not found: " + other.string()}}));
  const app::Json result = bridge.inspect_firmware_file(uploaded.string());
  EXPECT_EQ(result.at("matches"), false) << result.dump();
  EXPECT_EQ(result.at("unit_model"), "KEVA-MG24") << result.dump();
  // Every received frame must lie outside the range from OTA_BEGIN to OTA_FINISH, both ends
  // included. Other traffic with the unit, such as a status request, is allowed.
  for (const auto& r : unit.received()) {
    EXPECT_TRUE(r.frame.type < qiro::PKT_TYPE_OTA_BEGIN || r.frame.type > qiro::PKT_TYPE_OTA_FINISH)
        << "frame type " << r.frame.type;
  }
}

TEST_F(BridgeFirmware, PathsWithANulCharacterAreFileErrors) {
  // The image exists and fits any board. If the path were cut at the NUL, both the selection and
  // the update would succeed, so the errors below are sure to come from the character.
  const auto diy = local_file("diy.gbl", gbl_image("DIY", 2000));
  // The NUL is added as a char because a string literal containing it would end there when
  // converted. Messages show it as a backslash and a zero, which is what `shown` spells out.
  const std::string smuggled = diy.string() + '\0' + "-other.txt";
  const std::string shown = diy.string() + "\\0-other.txt";
  app().queue_dialog_answer(json::array({smuggled}));
  EXPECT_EQ(app().call("select_local_firmware_file"),
            json({{"success", false}, {"error", "[Error 404] File not found: " + shown}}));

  connect_sim();
  const auto notes = run_update({"local", smuggled});
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().at("error"), "[Error 404] Firmware file not found: " + shown);
  EXPECT_EQ(notes.back().at("total_size"), 0) << "the file before the NUL was read";
}

TEST_F(BridgeFirmware, PageFailuresNeverStopTheUpdate) {
  app::ProtocolBridge bridge(dir_.path() / "settings.json");
  // With no window set there is nothing that could open a dialog, and the call says so instead of
  // waiting.
  EXPECT_EQ(bridge.select_local_firmware_file(),
            app::Json({{"success", false}, {"error", "[Error 501] Window not initialized"}}));

  // Every script evaluation fails, as a broken page handler would.
  auto window = std::make_shared<test::FakeWindow>();
  // The error is thrown into the thread that delivers the script, so it would end the update if it
  // were not caught on the way.
  window->fail_evaluations_with(
      [] { throw app::WebViewError("ReferenceError: onOtaProgress handler exploded"); });
  bridge.set_window(window);
  sims_.push_back(std::make_unique<UnitSim>(std::vector<std::string>{"--no-discovery", "--quiet"}));
  ASSERT_EQ(bridge.connect_bridge(sims_.back()->host(), sims_.back()->mgmt_port()).at("success"),
            true);
  const auto path = local_file("unit.gbl", gbl_image("KEVA-MG24", 3000));

  ASSERT_EQ(bridge.start_firmware_flash("local", path.string()).at("success"), true);
  app::Json progress;
  // The result of the wait is not used: after a timeout the update is not complete, and the
  // expectation on "complete" fails.
  test::wait_until(
      [&] {
        progress = bridge.get_ota_progress();
        return progress.at("in_progress") == false;
      },
      20s);

  EXPECT_EQ(progress.at("complete"), true) << progress.dump();
  EXPECT_EQ(progress.at("bytes_written"), 3000);
  // Three steps of preparation, three chunks (1024, 2048 and 3000 bytes written), one of
  // verification and two of rebooting make nine. It is a lower bound because other scripts, such
  // as log lines, are counted too.
  EXPECT_GE(window->evaluations(), 9) << "every step is still offered to the page";
}

// The worker hands its last notification to the page before it has finished; a start the
// page makes on seeing that end must wait for the worker rather than be refused with 406.
TEST_F(BridgeFirmware, AStartRightAfterTheEndIsNotRefused) {
  app::ProtocolBridge bridge(dir_.path() / "settings.json");
  sims_.push_back(std::make_unique<UnitSim>(std::vector<std::string>{"--no-discovery", "--quiet"}));
  ASSERT_EQ(bridge.connect_bridge(sims_.back()->host(), sims_.back()->mgmt_port()).at("success"),
            true);
  const auto path = local_file("unit.gbl", gbl_image("KEVA-MG24", 1500));

  // On the first progress notification that ends the update, and from the worker's own
  // thread (still inside that notification), the page starts the next update. The unit's log
  // lines reach the page from the client's reader thread meanwhile: they are not progress
  // notifications, and only one notification may start the update.
  std::promise<app::Json> second;
  auto second_result = second.get_future();
  // Declared after the bridge, the path and the promise, which its thread uses. Locals are
  // destroyed in reverse order, so it is joined while they still exist.
  std::jthread starter;
  std::atomic<bool> started{false};
  auto window = std::make_shared<test::FakeWindow>();
  window->fail_evaluations_with([&](const std::string& script) {
    // The order of the tests matters. The flag is set last, and only for a progress script seen
    // when the update has ended; set earlier, it would be used up by the first notification and
    // the second start would never be made.
    if (!script.starts_with("window.onOtaProgress") ||
        bridge.get_ota_progress().at("in_progress") != false || started.exchange(true)) {
      return;
    }
    // The start has to run on another thread. It waits for the worker to leave, and this callback
    // runs on that worker, so a direct call would wait for itself.
    starter = std::jthread(
        [&] { second.set_value(bridge.start_firmware_flash("local", path.string())); });
    // Stay in the notification for a moment: a refusal comes back at once, an accepted
    // start waits for this worker to leave.
    second_result.wait_for(300ms);
  });
  bridge.set_window(window);

  ASSERT_EQ(bridge.start_firmware_flash("local", path.string()).at("success"), true);
  // Asserted before get(), which would otherwise block without limit if the second start was never
  // made.
  ASSERT_EQ(second_result.wait_for(20s), std::future_status::ready) << "the first update ended";
  EXPECT_EQ(second_result.get(), app::Json({{"success", true}}));
  // The second update runs (against a unit that is rebooting into the first image) to an end
  // of its own before the bridge goes.
  EXPECT_TRUE(
      test::wait_until([&] { return bridge.get_ota_progress().at("in_progress") == false; }, 20s));
}

}  // namespace
}  // namespace qiro
