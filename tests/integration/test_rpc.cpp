// The real `qiro-config --rpc` process over pipes: concurrent calls, the error answers,
// a whole session with the unit simulator (status, telemetry, configuration, saved unit,
// log lines as page scripts), the file dialog round trip, the end of input, and the page
// start-up and a scan inside a private network namespace.
#include <cctype>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "integration/support/app_process.hpp"
#include "integration/support/fake_unit.hpp"
#include "integration/support/netns.hpp"
#include "integration/support/stalled_listener.hpp"
#include "integration/support/unit_sim.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class Rpc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (AppProcess::binary_path().empty()) GTEST_SKIP() << "QIRO_CONFIG_BIN is not set";
  }
  TempDir home;
};

bool is_response_to(const Json& m, const Json& id) {
  return m.contains("id") && m["id"] == id && !m.contains("method");
}

TEST_F(Rpc, AnswersConcurrentCallsAsEachFinishes) {
  FakeUnit slow_unit;
  slow_unit.silence(qiro::PKT_TYPE_STATUS_REQ);
  AppProcess app(home.path());
  // The connect waits a whole second for a status that never comes; the second call is
  // served meanwhile on a thread of its own.
  app.send(Json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "connect_bridge"},
                {"params", {slow_unit.host(), slow_unit.port(), 1.0}}});
  app.send(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "get_app_info"}});
  auto first = app.receive(5s);
  ASSERT_TRUE(first) << app.stderr_text();
  EXPECT_EQ((*first)["id"], 2);
  EXPECT_EQ((*first)["result"]["proto_version"], "0.9.5");
  // Release builds record their identity, development builds have none.
  const Json& build = (*first)["result"]["build"];
  if (!build.is_null()) {
    // Each character against a picture: 'h' a lower-case hex digit, 'd' a decimal digit.
    auto fits = [](const std::string& text, const std::string& picture) {
      if (text.size() != picture.size()) return false;
      for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok = picture[i] == 'h' ? std::isxdigit(static_cast<unsigned char>(c)) &&
                                                !std::isupper(static_cast<unsigned char>(c))
                        : picture[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                                            : c == picture[i];
        if (!ok) return false;
      }
      return true;
    };
    EXPECT_TRUE(fits(build["commit"].get<std::string>(), std::string(40, 'h')));
    EXPECT_TRUE(fits(build["time"].get<std::string>(), "dddd-dd-ddTdd:dd:ddZ"));
    EXPECT_FALSE(build["target"].get<std::string>().empty());
  }
  auto second = app.receive(5s);
  ASSERT_TRUE(second) << app.stderr_text();
  EXPECT_EQ((*second)["id"], 1);
  EXPECT_EQ((*second)["result"]["error"],
            "[Error 103] Failed to receive valid status response from the QIRO unit (timed out or "
            "invalid frame)");
}

TEST_F(Rpc, ErrorsAreAnsweredAndTheProcessKeepsServing) {
  AppProcess app(home.path());
  struct Case {
    const char* name;
    std::string line;
    Json id;
    int code;
  };
  const Case cases[] = {
      {"malformed line", "{\"jsonrpc\": \"2.0\", \"id\": ", nullptr, -32700},
      {"unknown method", R"({"jsonrpc":"2.0","id":"u","method":"format_disk"})", "u", -32601},
      {"host of a wrong type", R"({"jsonrpc":"2.0","id":3,"method":"connect_bridge","params":[5]})",
       3, -32602},
      {"missing host", R"({"jsonrpc":"2.0","id":4,"method":"connect_bridge","params":{"port":1}})",
       4, -32602},
      {"flag of a wrong type",
       R"({"jsonrpc":"2.0","id":5,"method":"get_telemetry","params":["yes"]})", 5, -32602},
      {"too many arguments", R"({"jsonrpc":"2.0","id":6,"method":"get_status","params":[1]})", 6,
       -32602},
      {"unknown parameter", R"({"jsonrpc":"2.0","id":7,"method":"set_role","params":{"rol":1}})", 7,
       -32602},
      {"scan timeout not a number",
       R"({"jsonrpc":"2.0","id":8,"method":"discover_devices","params":["soon"]})", 8, -32602},
      {"scan port null",
       R"({"jsonrpc":"2.0","id":9,"method":"discover_devices","params":[1, null]})", 9, -32602},
      {"params a number", R"({"jsonrpc":"2.0","id":10,"method":"get_status","params":3})", 10,
       -32602},
      {"not an object", R"("get_status")", nullptr, -32600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.send_line(c.line);
    auto answer = app.receive(5s);
    ASSERT_TRUE(answer) << app.stderr_text();
    EXPECT_EQ((*answer)["id"], c.id);
    EXPECT_EQ((*answer)["error"]["code"], c.code) << answer->dump();
    EXPECT_FALSE((*answer)["error"]["message"].get<std::string>().empty());
  }
  Json ok = app.call(11, "get_status");
  EXPECT_EQ(ok["result"],
            (Json{{"success", false}, {"error", "[Error 101] Not connected to a device"}}));
  app.close_input();
  EXPECT_EQ(app.wait_exit(2s), std::optional<int>(0));
}

TEST_F(Rpc, DeeplyNestedLinesAreRefusedAndServingGoesOn) {
  AppProcess app(home.path());
  // About 100 KB each: 50,000 nested arrays where the request carries a value.
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"in params",
       R"({"jsonrpc":"2.0","id":1,"method":"connect_bridge","params":[)" + deep + "]}"},
      {"in the id", R"({"jsonrpc":"2.0","method":"get_status","id":)" + deep + "}"},
      {"in a member", R"({"jsonrpc":"2.0","id":2,"method":"get_status","x":{"a":)" + deep + "}}"},
      {"bare", deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.send_line(c.line);
    auto answer = app.receive(5s);
    ASSERT_TRUE(answer) << app.stderr_text();
    EXPECT_EQ((*answer)["id"], nullptr);
    EXPECT_EQ((*answer)["error"]["code"], -32700) << answer->dump();
    EXPECT_EQ((*answer)["error"]["message"], "Parse error: JSON nesting deeper than 128 levels");
  }
  Json ok = app.call(3, "get_status");
  EXPECT_EQ(ok["result"],
            (Json{{"success", false}, {"error", "[Error 101] Not connected to a device"}}));
}

TEST_F(Rpc, ConnectTimeoutsThatCouldHangOrOverflowAreHandled) {
  StalledListener nowhere;
  FakeUnit unit;
  AppProcess app(home.path());
  int id = 0;
  for (const Json& timeout : {Json(0), Json(-1), Json(0.0), Json(-0.5), Json("1.5")}) {
    SCOPED_TRACE(timeout.dump());
    Json answer = app.call(++id, "connect_bridge",
                           Json::array({nowhere.host(), nowhere.port(), timeout}), 5s);
    EXPECT_EQ(answer["error"]["code"], -32602) << answer.dump();
    EXPECT_EQ(answer["error"]["message"],
              "Invalid params for connect_bridge: 'timeout' must be a positive number of "
              "seconds, got " +
                  timeout.dump());
  }
  // Beyond what the clock can add to now: waits for the answer like any other limit.
  Json connected = app.call(++id, "connect_bridge", Json::array({unit.host(), unit.port(), 9.3e9}));
  EXPECT_EQ(connected["result"]["success"], true) << connected.dump();
}

// The scripts of onLogMessage carry a JSON object literal; this extracts it.
Json log_payload(const std::string& script) {
  const std::string head = "window.onLogMessage && window.onLogMessage(";
  EXPECT_EQ(script.rfind(head, 0), 0u) << script;
  EXPECT_EQ(script.substr(script.size() - 2), ");") << script;
  return Json::parse(script.substr(head.size(), script.size() - head.size() - 2));
}

TEST_F(Rpc, SessionWithASimulatedUnit) {
  UnitSim sim({"--quiet", "--hostname", "rpc-unit", "--log-interval", "0.2"});
  AppProcess app(home.path());

  Json connected =
      app.call(1, "connect_bridge", Json{{"host", sim.host()}, {"port", sim.mgmt_port()}});
  ASSERT_EQ(connected["result"]["success"], true) << connected.dump() << app.stderr_text();
  EXPECT_EQ(connected["result"]["status"]["hostname"], "rpc-unit");

  Json status = app.call(2, "get_status");
  EXPECT_EQ(status["result"]["status"]["hostname"], "rpc-unit");
  Json telemetry = app.call(3, "get_telemetry", Json::array({true}));
  EXPECT_EQ(telemetry["result"]["success"], true);
  EXPECT_TRUE(telemetry["result"]["telemetry"].contains("uptime_sec"));
  Json config = app.call(4, "get_config");
  EXPECT_EQ(config["result"]["config"]["hostname"], "rpc-unit");

  // The unit is remembered in the settings file of XDG_CONFIG_HOME.
  std::ifstream settings_file(home.path() / "QIRO-Config" / "settings.json");
  ASSERT_TRUE(settings_file) << "no settings file";
  Json settings = Json::parse(settings_file);
  ASSERT_FALSE(settings["saved_devices"].empty());
  EXPECT_EQ(settings["saved_devices"][0]["ip"], sim.host());

  // The unit's log lines reach the page as onLogMessage scripts and the history.
  auto script = app.receive_matching(
      [](const Json& m) { return m.value("method", "") == "evaluate_js"; }, 3s);
  ASSERT_TRUE(script) << app.stderr_text();
  EXPECT_FALSE(script->contains("id"));
  Json payload = log_payload((*script)["params"]["script"].get<std::string>());
  EXPECT_EQ(payload.size(), 2u);
  ASSERT_TRUE(payload["text"].is_string());
  EXPECT_TRUE(payload["timestamp"].is_number());
  Json logs = app.call(5, "get_logs");
  EXPECT_NE(
      std::find(logs["result"]["logs"].begin(), logs["result"]["logs"].end(), payload["text"]),
      logs["result"]["logs"].end());

  EXPECT_EQ(app.call(6, "disconnect_bridge")["result"], (Json{{"success", true}}));
  // Connected again, the app still ends cleanly at the end of its input.
  ASSERT_EQ(app.call(7, "connect_bridge",
                     Json::array({sim.host(), sim.mgmt_port()}))["result"]["success"],
            true);
  app.close_input();
  EXPECT_EQ(app.wait_exit(2s), std::optional<int>(0)) << app.stderr_text();
}

TEST_F(Rpc, FileDialogIsARoundTripWithTheClient) {
  const auto image = home.path() / "firmware.gbl";
  write_bytes(image, std::string(10, '\x01'));
  AppProcess app(home.path());

  struct Case {
    const char* name;
    Json answer;  // the result the client gives the dialog
    Json expected;
  };
  const Case cases[] = {
      {"chosen", Json::array({image.string()}),
       Json{{"success", true},
            {"file_path", image.string()},
            {"file_name", "firmware.gbl"},
            {"file_size", 10}}},
      {"cancelled", nullptr, Json{{"success", false}, {"cancelled", true}}},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    app.send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "select_local_firmware_file"}});
    auto dialog = app.receive_matching(
        [](const Json& m) { return m.value("method", "") == "open_file_dialog"; }, 5s);
    ASSERT_TRUE(dialog) << app.stderr_text();
    ASSERT_TRUE((*dialog)["id"].is_string());
    EXPECT_TRUE((*dialog)["params"]["file_types"].is_array());
    app.send(Json{{"jsonrpc", "2.0"}, {"id", (*dialog)["id"]}, {"result", c.answer}});
    auto response = app.receive_matching([&](const Json& m) { return is_response_to(m, id); }, 5s);
    ASSERT_TRUE(response) << app.stderr_text();
    EXPECT_EQ((*response)["result"], c.expected);
  }
}

// Saving the page's text through the client's save dialog: the chosen file is written (an
// existing one replaced whole, no sibling left behind), any other path is refused, and a
// write that fails says why.
TEST_F(Rpc, SavedTextGoesOnlyToAFileTheSaveDialogReturned) {
  const auto chosen = home.path() / "units.csv";
  write_bytes(chosen, "old content that is longer than the new\n");
  const auto missing_folder = home.path() / "gone" / "units.csv";
  AppProcess app(home.path());

  int id = 0;
  // Asks the page's save dialog and answers the client's dialog request with `answer`.
  auto save_dialog = [&](const Json& answer) {
    ++id;
    app.send(Json{{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", "save_file_dialog"},
                  {"params", {"units.csv", {"CSV (*.csv)"}, "Enregistrer le fichier"}}});
    auto dialog = app.receive_matching(
        [](const Json& m) { return m.value("method", "") == "save_file_dialog"; }, 5s);
    EXPECT_TRUE(dialog) << app.stderr_text();
    if (!dialog) return Json();
    EXPECT_EQ((*dialog)["params"], (Json{{"default_name", "units.csv"},
                                         {"file_types", {"CSV (*.csv)"}},
                                         {"title", "Enregistrer le fichier"}}));
    app.send(Json{{"jsonrpc", "2.0"}, {"id", (*dialog)["id"]}, {"result", answer}});
    auto response = app.receive_matching([&](const Json& m) { return is_response_to(m, id); }, 5s);
    EXPECT_TRUE(response) << app.stderr_text();
    return response ? (*response)["result"] : Json();
  };
  auto write = [&](const std::string& path, const std::string& text) {
    return app.call(++id, "write_text_file", Json::array({path, text}))["result"];
  };

  EXPECT_EQ(save_dialog(nullptr), (Json{{"success", false}, {"cancelled", true}}));
  EXPECT_EQ(write(chosen.string(), "x"),
            (Json{{"success", false},
                  {"error", "[Error 509] Not a file chosen in the save dialog: " + chosen.string()}}));
  EXPECT_EQ(read_bytes(chosen), "old content that is longer than the new\n");

  EXPECT_EQ(save_dialog(chosen.string()),
            (Json{{"success", true}, {"file_path", chosen.string()}, {"file_name", "units.csv"}}));
  const std::string text = "name,address\nk\u00fcche,10.0.0.7\n";
  EXPECT_EQ(write(chosen.string(), text),
            (Json{{"success", true}, {"file_path", chosen.string()}, {"bytes", text.size()}}));
  EXPECT_EQ(read_bytes(chosen), text);
  // Only the file itself is in the folder: the sibling it was written through is gone.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !name.starts_with("app-stderr-")) names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"units.csv"}));

  // A neighbour of the chosen file is not chosen.
  const auto neighbour = (home.path() / "other.csv").string();
  EXPECT_EQ(write(neighbour, "x")["error"],
            "[Error 509] Not a file chosen in the save dialog: " + neighbour);
  EXPECT_FALSE(std::filesystem::exists(neighbour));

  ASSERT_EQ(save_dialog(missing_folder.string())["success"], true);
  EXPECT_EQ(write(missing_folder.string(), "x")["error"],
            "[Error 509] Could not save " + missing_folder.string() + ": No such file or directory");
}

TEST_F(Rpc, ExitsAtEndOfInputWhileARequestIsStillRunning) {
  FakeUnit slow_unit;
  slow_unit.silence(qiro::PKT_TYPE_STATUS_REQ);
  AppProcess app(home.path());
  app.send(Json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "connect_bridge"},
                {"params", {slow_unit.host(), slow_unit.port(), 5.0}}});
  ASSERT_TRUE(slow_unit.wait_for(qiro::PKT_TYPE_STATUS_REQ, 3s));
  const auto start = std::chrono::steady_clock::now();
  app.close_input();
  EXPECT_EQ(app.wait_exit(2s), std::optional<int>(0)) << app.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The client stops reading while the unit floods its log: the output pipe fills, yet no
// thread of the app may block on it, so the calls still run and the end of input still ends
// the process in time.
TEST_F(Rpc, ExitsAtEndOfInputWhileTheClientDoesNotReadDuringALogFlood) {
  UnitSim sim({"--quiet", "--no-discovery", "--log-interval", "0.0001"});
  AppProcess app(home.path());
  Json connected = app.call(1, "connect_bridge", Json::array({sim.host(), sim.mgmt_port()}));
  ASSERT_EQ(connected["result"]["success"], true) << connected.dump();
  // Nothing is read: the pipe (64 KiB) fills with log lines, more queue behind it, and after
  // 5 s without progress the client counts as stalled and further lines are dropped.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (app.stderr_text().find("notifications to it are dropped") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << app.stderr_text();
    std::this_thread::sleep_for(50ms);
  }
  // A call, an event whose handler writes (the start-up script) and a line answered from the
  // thread that reads the input.
  app.send(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "disconnect_bridge"}});
  app.send_line(R"({"jsonrpc":"2.0","method":"loaded"})");
  app.send_line("not json");
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  app.close_input();
  EXPECT_EQ(app.wait_exit(2s), std::optional<int>(0)) << app.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_NE(app.stderr_text().find("messages to the client were dropped"), std::string::npos);
}

// The threads of a process, from /proc.
int thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// 3000 calls that wait (connects queueing on the connection lock) arrive at once: a bounded
// set of workers serves them, the surplus gets a clear busy error, and every call is answered.
TEST_F(Rpc, ABurstOfWaitingCallsIsServedByABoundedPool) {
  FakeUnit silent_unit;
  silent_unit.silence(qiro::PKT_TYPE_STATUS_REQ);
  AppProcess app(home.path());
  constexpr int kCalls = 3000;
  std::string burst;
  for (int id = 1; id <= kCalls; ++id) {
    burst += Json{{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", "connect_bridge"},
                  {"params", {silent_unit.host(), silent_unit.port(), 0.01}}}
                 .dump() +
             "\n";
  }
  burst.pop_back();
  app.send_line(burst);

  int most_threads = 0;
  int answered = 0;
  int busy = 0;
  std::set<int> ids;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answered < kCalls && std::chrono::steady_clock::now() < deadline) {
    most_threads = std::max(most_threads, thread_count(app.pid()));
    auto answer = app.receive(5s);
    ASSERT_TRUE(answer) << "after " << answered << " answers" << app.stderr_text();
    if (!answer->contains("id")) continue;
    ++answered;
    ids.insert((*answer)["id"].get<int>());
    if (answer->contains("error")) {
      EXPECT_EQ(
          (*answer)["error"],
          (Json{{"code", -32000}, {"message", "Busy: too many calls are waiting, try again"}}));
      ++busy;
    } else {
      // A served call fails on the silent unit: mostly its status times out, but with 0.01 s
      // the connect itself can run out first on a loaded machine (the unit's accept queue
      // behind). Either is a served call; what matters here is that it is not a busy answer.
      const std::string error = (*answer)["result"].value("error", "");
      const bool status_timeout =
          error ==
          "[Error 103] Failed to receive valid status response from the QIRO unit (timed "
          "out or invalid frame)";
      const bool connect_timeout = error.rfind("[Error 102] Connection error: connect: ", 0) == 0;
      EXPECT_TRUE(status_timeout || connect_timeout) << answer->dump();
      EXPECT_EQ((*answer)["result"]["success"], false) << answer->dump();
    }
  }
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  EXPECT_GT(busy, 0);
  EXPECT_LT(most_threads, 40) << "one thread per call?";
  EXPECT_EQ(app.call("after", "get_status")["result"]["error"],
            "[Error 101] Not connected to a device");
}

TEST_F(Rpc, LogsGoToStandardErrorOnly) {
  AppProcess app(home.path(), {"--debug"});
  app.send_line("not json");
  auto answer = app.receive(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"]["code"], -32700);
  app.close_input();
  EXPECT_EQ(app.wait_exit(2s), std::optional<int>(0));
  // Every line of standard output was a JSON-RPC message; the debug log went elsewhere.
  EXPECT_FALSE(app.receive(200ms));
  EXPECT_NE(app.stderr_text().find("not json"), std::string::npos);
}

// In a namespace network of its own, so that nothing leaves the machine's namespace even if
// a scan did start.
TEST_F(Rpc, ScanTimesThatNeverEndAreRefused) {
  if (auto reason = netns_unavailable_reason()) GTEST_SKIP() << *reason;
  NetnsNetwork net("10.79." + std::to_string(::getpid() % 250));
  AppProcess app(home.path(), {}, net.add_node().ns);
  int id = 0;
  for (const char* timeout : {"nan", "NaN", "inf", "-inf", "infinity", "1e999"}) {
    SCOPED_TRACE(timeout);
    Json answer = app.call(++id, "discover_devices", Json::array({timeout}), 5s);
    EXPECT_EQ(answer["error"]["code"], -32602) << answer.dump() << app.stderr_text();
    EXPECT_EQ(answer["error"]["message"],
              "Invalid params for discover_devices: 'timeout' must be a finite number or numeric "
              "text, got \"" +
                  std::string(timeout) + "\"");
  }
  EXPECT_EQ(app.call(++id, "discover_devices", Json::array({0.2, 6699}), 5s)["result"],
            Json::array());
  app.close_input();
  EXPECT_EQ(app.wait_exit(2s), std::optional<int>(0));
}

// Inside a namespace network of its own: the loaded event runs the start-up script, and a
// broadcast scan finds the simulated units and fills the cache. The second unit announces
// the first one's address, so the cache keeps only the later of the two.
TEST_F(Rpc, StartUpScriptAndScanInAPrivateNetwork) {
  if (auto reason = netns_unavailable_reason()) GTEST_SKIP() << *reason;
  NetnsNetwork net("10.78." + std::to_string(::getpid() % 250));
  const NetnsNetwork::Node app_node = net.add_node();
  const NetnsNetwork::Node unit_node = net.add_node();
  const NetnsNetwork::Node twin_node = net.add_node();
  // Each namespace is private, so both units can use the same fixed discovery port.
  UnitSim unit(
      {"--quiet", "--disc-port", "6602", "--hostname", "ns-unit", "--mac", "02:51:00:00:00:01"},
      unit_node.ns);
  UnitSim twin({"--quiet", "--disc-port", "6602", "--hostname", "ns-twin", "--mac",
                "02:51:00:00:00:02", "--ip", unit_node.address},
               twin_node.ns);
  AppProcess app(home.path(), {}, app_node.ns);

  app.send_line(R"({"jsonrpc":"2.0","method":"loaded"})");
  auto script = app.receive(5s);
  ASSERT_TRUE(script) << app.stderr_text();
  EXPECT_EQ(*script, (Json{{"jsonrpc", "2.0"},
                           {"method", "evaluate_js"},
                           {"params",
                            {{"script",
                              "window.startApp && window.startApp(); "
                              "window.scanDevices && window.scanDevices();"}}}}));

  Json found = app.call(1, "discover_devices", Json::array({1.5, 6602}), 10s)["result"];
  ASSERT_TRUE(found.is_array()) << found.dump();
  ASSERT_EQ(found.size(), 2u) << found.dump() << app.stderr_text();
  std::set<std::string> hostnames;
  for (const auto& d : found) {
    EXPECT_EQ(d["ip"], unit_node.address);
    hostnames.insert(d["hostname"].get<std::string>());
    EXPECT_FALSE(d.contains("raw_mac"));
  }
  EXPECT_EQ(hostnames, (std::set<std::string>{"ns-unit", "ns-twin"}));
  EXPECT_EQ(app.call(2, "get_cached_devices")["result"], Json::array({found[1]}));

  // A scan that finds nothing returns an empty list and keeps the cache.
  Json none =
      app.call(3, "discover_devices", Json{{"timeout", "0.5"}, {"port", 6699}}, 10s)["result"];
  EXPECT_EQ(none, Json::array());
  EXPECT_EQ(app.call(4, "get_cached_devices")["result"], Json::array({found[1]}));
}

}  // namespace
}  // namespace qiro::test
