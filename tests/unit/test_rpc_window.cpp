// The headless JSON-RPC window in-process, over pipes: concurrent requests, the error
// answers, the window events, the file dialog round trip and the end of input.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/standard_io.hpp"
#include "protocol_bridge/operations.hpp"
#include "unit/support/log_capture.hpp"
#include "unit/support/pipe.hpp"
#include "window/jsonrpc.hpp"
#include "window/rpc/rpc_window.hpp"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;

// Both pipes of one window, its serving thread, and line-wise reading of its output.
class RpcWindowHarness {
 public:
  explicit RpcWindowHarness(MethodHandler handler, std::chrono::milliseconds stall_after =
                                                       RpcWindow::DEFAULT_STALL_AFTER) {
    const qiro::test::PipeEnds in = qiro::test::make_pipe();
    const qiro::test::PipeEnds out = qiro::test::make_pipe();
    _to_window = in.write_fd;
    _window_in = in.read_fd;
    _window_out = out.write_fd;
    _from_window = out.read_fd;
    window = std::make_shared<RpcWindow>(WindowOptions{}, std::move(handler), _window_in,
                                         _window_out, stall_after);
    _serving = std::async(std::launch::async, [this] { return window->run(false); });
  }

  ~RpcWindowHarness() {
    end_input();
    if (_serving.valid()) _serving.wait();
    if (window) window->wait_idle(2s);
    for (int fd : {_window_in, _window_out, _from_window}) qiro::test::close_descriptor(fd);
  }

  // The newline ends the message for the window. ASSERT_EQ leaves only this function on a short
  // write, so the calling test goes on and its next receive() reports the consequence.
  void send(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(write_stream(_to_window, data.data(), data.size()),
              static_cast<std::ptrdiff_t>(data.size()));
  }
  // Without this overload a string literal would be ambiguous, as it converts equally well to
  // std::string and to Json.
  void send(const char* line) { send(std::string(line)); }
  void send(const Json& msg) { send(msg.dump()); }

  // Closing the only write end held here is what the window sees as end of input. The -1 makes a
  // second call do nothing, so a test may call this itself and leave the destructor to call it
  // again.
  void end_input() {
    if (_to_window >= 0) qiro::test::close_descriptor(_to_window);
    _to_window = -1;
  }

  // The next line the window wrote, parsed; fails the test after `limit`.
  Json receive(std::chrono::milliseconds limit = 3s) {
    // Fixed once, so a line that trickles in piece by piece cannot stretch the wait beyond the
    // limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One read may bring several lines or only part of one. Whole lines are served from the
      // buffer first, and the rest stays there for the next call.
      auto nl = _pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = _pending.substr(0, nl);
        _pending.erase(0, nl + 1);
        return Json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("no message from the window in time");
      // A wait that ends without data goes round again, where the deadline check throws once no
      // time is left.
      if (!qiro::test::wait_readable(_from_window, left)) continue;
      char buf[4096];
      const std::ptrdiff_t n = read_stream(_from_window, buf, sizeof buf);
      // Zero is the end of the stream and a negative count an error. Either way no further line
      // can come, so waiting for the deadline would be pointless.
      if (n <= 0) throw std::runtime_error("window output ended");
      _pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  // True when nothing more arrives within `limit`.
  bool quiet_for(std::chrono::milliseconds limit) {
    // Buffered bytes have already arrived, so they count as noise even when the pipe itself is
    // empty.
    return _pending.empty() && !qiro::test::wait_readable(_from_window, limit);
  }

  // Blocks until run() has returned and gives its result. get() uses up the future, so a test can
  // call this once at most.
  int wait_served() { return _serving.get(); }

  std::shared_ptr<RpcWindow> window;

 private:
  int _to_window = -1, _window_in = -1, _window_out = -1, _from_window = -1;
  std::string _pending;
  std::future<int> _serving;
};

// Null params leave the member out altogether, so request(1, "slow") has no "params" key rather
// than a null one.
Json request(int id, const std::string& method, Json params = Json()) {
  Json msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = std::move(params);
  return msg;
}

// A gate that requests can wait on until the test opens it.
struct Gate {
  std::mutex m;  // guards open
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      // The flag changes under the lock so that a waiter cannot test it, find it false and then
      // miss the notification before it sleeps.
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    // The predicate also covers a release that came before the wait. The 5 s limit keeps a failed
    // test from blocking its handler for ever; the handler then simply goes on.
    cv.wait_for(l, 5s, [&] { return open; });
  }
};

// The slow request is held at the gate while the fast one must be answered. A window serving one
// request at a time would fail here: receive() gives up after 3 s, before the gate's own limit of
// 5 s lets the slow handler go.
TEST(RpcWindow, ServesRequestsConcurrentlyAndAnswersOutOfOrder) {
  // Declared before the harness so that it is destroyed after it, since the handler uses the gate
  // until the harness has shut down.
  Gate gate;
  RpcWindowHarness h([&](const std::string& method, const Json& params) -> Json {
    if (method == "slow") gate.wait();
    return Json{{"method", method}, {"params", params}};
  });
  h.send(request(1, "slow"));
  h.send(request(2, "fast", Json::array({1, "x"})));
  Json first = h.receive();
  EXPECT_EQ(first, (Json{{"jsonrpc", "2.0"},
                         {"id", 2},
                         {"result", {{"method", "fast"}, {"params", {1, "x"}}}}}));
  gate.release();
  Json second = h.receive();
  EXPECT_EQ(second["id"], 1);
  EXPECT_EQ(second["result"]["method"], "slow");
}

TEST(RpcWindow, AnswersEveryKindOfBadMessageAndKeepsServing) {
  // The type of exception decides the error code: InvalidParams gives -32602, UnknownOperation
  // -32601, and a plain runtime_error -32603 with its own text in the message.
  RpcWindowHarness h([](const std::string& method, const Json&) -> Json {
    if (method == "bad_params")
      throw InvalidParams("Invalid params for bad_params: 'x' must be a string");
    if (method == "boom") throw std::runtime_error("exploded");
    if (method == "ok") return "fine";
    throw UnknownOperation("Method not found: " + method);
  });
  struct Case {
    const char* name;
    std::string line;
    Json id;
    int code;
    const char* message_part;
  };
  // The expected id is null where the line does not parse, is no object or carries an id of a
  // wrong type. As soon as a usable id can be read it is echoed, even if the rest of the request
  // is invalid, as with id 5 and the missing jsonrpc member.
  const Case cases[] = {
      {"not JSON", "{\"jsonrpc\": \"2.0\", \"id\": 1, ", nullptr, -32700, "Parse error"},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ok\",\"x\":\"\xff\"}", nullptr,
       -32700, "Parse error"},
      {"not an object", "[1, 2]", nullptr, -32600, "Invalid Request"},
      {"id of a wrong type", R"({"jsonrpc":"2.0","id":[1],"method":"ok"})", nullptr, -32600, "id"},
      {"no jsonrpc member", R"({"id":5,"method":"ok"})", 5, -32600, "Invalid Request"},
      {"method not text", R"({"jsonrpc":"2.0","id":6,"method":7})", 6, -32600, "Invalid Request"},
      {"no method", R"({"jsonrpc":"2.0","id":"a"})", "a", -32600, "no method"},
      {"unknown method", request(7, "nope").dump(), 7, -32601, "Method not found: nope"},
      {"unconvertible params", request(8, "bad_params").dump(), 8, -32602, "'x' must be a string"},
      {"operation throws", request(9, "boom").dump(), 9, -32603, "exploded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One message at a time, with its answer read before the next is sent, so that each answer
    // surely belongs to its case.
    h.send(c.line);
    Json answer = h.receive();
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    EXPECT_EQ(answer["id"], c.id);
    EXPECT_EQ(answer["error"]["code"], c.code);
    EXPECT_NE(answer["error"]["message"].get<std::string>().find(c.message_part), std::string::npos)
        << answer.dump();
    EXPECT_FALSE(answer.contains("result"));
  }
  h.send(request(10, "ok"));
  EXPECT_EQ(h.receive(), (Json{{"jsonrpc", "2.0"}, {"id", 10}, {"result", "fine"}}));
}

TEST(RpcWindow, SkipsAnOverlongLineWithAParseError) {
  RpcWindowHarness h([](const std::string&, const Json&) -> Json { return 1; });
  // A write to a full pipe blocks until the other side reads, so the long line is sent from its
  // own thread while this one collects the answers.
  std::thread writer([&] {
    h.send(std::string(RpcWindow::MAX_LINE_BYTES + 10, 'x'));
    h.send(request(1, "after"));
  });
  Json too_long = h.receive();
  EXPECT_EQ(too_long["error"]["code"], -32700);
  // The line is skipped without being parsed, so there is no id to echo.
  EXPECT_TRUE(too_long["id"].is_null());
  EXPECT_EQ(h.receive()["id"], 1);
  writer.join();
}

TEST(RpcWindow, ReplacesInvalidUtf8InResultsInsteadOfFailing) {
  RpcWindowHarness h(
      [](const std::string&, const Json&) -> Json { return std::string("host\xff"); });
  h.send(request(1, "x"));
  Json answer = h.receive();
  // The byte 0xFF can never occur in UTF-8. It comes back as U+FFFD, the replacement character,
  // which is EF BF BD in UTF-8.
  EXPECT_EQ(answer["result"], "host\xEF\xBF\xBD");
}

TEST(RpcWindow, EvaluatedScriptsBecomeNotifications) {
  RpcWindowHarness h([](const std::string&, const Json&) -> Json { return nullptr; });
  h.window->evaluate_js("window.onLogMessage && window.onLogMessage({\"text\": \"a\\nb\"});");
  EXPECT_EQ(
      h.receive(),
      (Json{{"jsonrpc", "2.0"},
            {"method", "evaluate_js"},
            {"params",
             {{"script", "window.onLogMessage && window.onLogMessage({\"text\": \"a\\nb\"});"}}}}));
}

// The notification line is written without building the message, byte for byte as the
// message's own text would be, invalid UTF-8 replaced alike.
TEST(RpcWindow, NotificationTextIsTheMessageAsToTextWritesIt) {
  struct Case {
    std::string name;
    std::string script;
  };
  const std::vector<Case> cases{
      {"plain", "window.onOtaProgress && window.onOtaProgress({\"percent\": 5});"},
      {"escapes", "a\"b\\c\nd\te\x01f\x7F"},
      {"non-ASCII", "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"invalid UTF-8", "cut \xC3 and \xFF\xFE here"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json msg = {
        {"jsonrpc", "2.0"}, {"method", "evaluate_js"}, {"params", {{"script", c.script}}}};
    EXPECT_EQ(jsonrpc::notification_text("evaluate_js", "script", c.script), jsonrpc::to_text(msg));
  }
}

// A log line's notification, numbered, of some 200 bytes.
std::string numbered_script(int n) {
  return "window.onLogMessage && window.onLogMessage({\"text\": \"line " + std::to_string(n) + " " +
         std::string(150, 'x') + "\"});";
}

// The notification that evaluating numbered_script(n) gives.
Json numbered_notification(int n) {
  return Json{
      {"jsonrpc", "2.0"}, {"method", "evaluate_js"}, {"params", {{"script", numbered_script(n)}}}};
}

TEST(RpcWindow, EveryNotificationOfABurstReachesAClientThatKeepsReading) {
  // The client takes a while to get to its output (well within the time that makes it
  // stalled), while 20000 notifications (4 MB) come at once.
  RpcWindowHarness h([](const std::string&, const Json&) -> Json { return "served"; }, 600s);
  // Far more than a pipe holds, and this thread is also the reader. evaluate_js must therefore
  // queue and return; if it waited for the pipe to drain, the loop below would never end.
  constexpr int count = 20000;
  for (int i = 0; i < count; ++i) h.window->evaluate_js(numbered_script(i));
  // The answer to this request marks the end of the burst: it must come right behind the last
  // notification.
  h.send(request(1, "after"));
  for (int i = 0; i < count; ++i) {
    const Json msg = h.receive(10s);
    ASSERT_EQ(msg, numbered_notification(i)) << msg.dump().substr(0, 200);
  }
  // Nothing else (such as a notice of drops) came between.
  EXPECT_EQ(h.receive(), (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", "served"}}));
}

TEST(RpcWindow, AStalledClientIsToldHowManyNotificationsItMissed) {
  // The captured log is how the test learns that the window has given the client up; nothing can
  // be read from the pipe without ending the stall.
  qiro::test::LogCapture log("rpc_window");
  RpcWindowHarness h([](const std::string&, const Json&) -> Json { return nullptr; }, 100ms);
  // The client reads nothing: the pipe fills, the writer makes no progress for 100 ms, and
  // the client counts as stalled.
  int sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (log.text().find("notifications to it are dropped") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never seen as stalled";
    // The number of each script is its position in the sequence, which lets the reader check order
    // and gaps further down.
    h.window->evaluate_js(numbered_script(sent++));
    std::this_thread::sleep_for(1ms);  // pacing only: the pipe fills either way
  }
  for (int i = 0; i < 3; ++i) h.window->evaluate_js(numbered_script(sent++));

  // Reading again: what was queued before the stall, in order, then how many were dropped.
  int received = 0;
  Json msg = h.receive();
  // Stops at the first message that is no evaluated script. The default "" covers messages without
  // a method, such as an answer.
  for (; msg.value("method", "") == "evaluate_js"; msg = h.receive()) {
    ASSERT_EQ(msg, numbered_notification(received));
    ++received;
  }
  // What arrived is an unbroken run from 0, so all later numbers were dropped: 500 sent and 490
  // received would make 10. The lower bound of 4 is the three sent after the log line plus at
  // least one from the loop.
  const int dropped = sent - received;
  EXPECT_GE(dropped, 4);
  EXPECT_EQ(msg, (Json{{"jsonrpc", "2.0"},
                       {"method", "notifications_dropped"},
                       {"params", {{"count", dropped}}}}));
  // A client that reads again gets every notification again.
  h.window->evaluate_js(numbered_script(sent));
  EXPECT_EQ(h.receive(), numbered_notification(sent));
}

TEST(RpcWindow, LoadedAndClosedNotificationsFireTheWindowEvents) {
  RpcWindowHarness h([](const std::string&, const Json&) -> Json { return nullptr; });
  std::atomic<int> loaded{0};
  std::atomic<int> closed{0};
  // The handler calls back into the window, which must work from inside an event. Its script also
  // tells the test that the counter has already been raised, so loaded can be compared without a
  // further wait.
  h.window->add_loaded_handler([&] {
    ++loaded;
    h.window->evaluate_js("started");
  });
  h.window->add_closed_handler([&] { ++closed; });
  EXPECT_EQ(h.window->closed_mark(), std::optional<bool>(false));
  ASSERT_TRUE(h.window->open_windows());
  EXPECT_EQ(h.window->open_windows()->size(), 1u);

  for (int i = 0; i < 2; ++i) {
    h.send(R"({"jsonrpc":"2.0","method":"loaded"})");
    EXPECT_EQ(h.receive()["params"]["script"], "started");
  }
  EXPECT_EQ(loaded, 2);

  h.send(R"({"jsonrpc":"2.0","method":"closed"})");
  h.send(R"({"jsonrpc":"2.0","method":"closed"})");
  // The answer to this request shows that the window went on serving after being closed, and gives
  // the test a point at which both notifications have been taken in.
  h.send(request(1, "still_serving"));
  EXPECT_EQ(h.receive()["id"], 1);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(h.window->closed_mark(), std::optional<bool>(true));
  EXPECT_TRUE(h.window->open_windows()->empty());

  // The end of input closes nothing twice.
  h.end_input();
  EXPECT_EQ(h.wait_served(), 0);
  EXPECT_EQ(closed, 1);
  // A notification gets no answer.
  EXPECT_TRUE(h.quiet_for(100ms));
}

TEST(RpcWindow, EndOfInputClosesTheWindowAndReturns) {
  RpcWindowHarness h([](const std::string&, const Json&) -> Json { return nullptr; });
  std::atomic<int> closed{0};
  h.window->add_closed_handler([&] { ++closed; });
  h.end_input();
  // Once run() has returned the closed handler has been called, so the count needs no polling.
  EXPECT_EQ(h.wait_served(), 0);
  EXPECT_EQ(closed, 1);
  // With the input gone no client could answer, so the dialog must fail at once instead of
  // waiting.
  EXPECT_THROW(h.window->create_file_dialog({"All files (*.*)"}), WebViewError);
}

// One page call that opens a dialog, as the client sees it: the call goes in, the window asks
// for the dialog (its method and params checked, and its id: the window numbers its dialogs),
// the client answers with `answer_member` ({"result": ...} or {"error": ...}), and the call's
// result, returned here, comes back under the call's id.
Json dialog_round_trip(RpcWindowHarness& h, const Json& call, const std::string& method,
                       const Json& params, int dialog_number, const Json& answer_member) {
  h.send(call);
  const Json dialog = h.receive();
  EXPECT_EQ(dialog["method"], method);
  EXPECT_EQ(dialog["id"], "dialog-" + std::to_string(dialog_number));
  EXPECT_EQ(dialog["params"], params);
  Json answer{{"jsonrpc", "2.0"}, {"id", dialog["id"]}};
  answer.update(answer_member);
  h.send(answer);
  const Json response = h.receive();
  EXPECT_EQ(response["id"], call["id"]);
  return response["result"];
}

// The dialog as a request to the client, answered with paths, null, an error or not at all.
TEST(RpcWindow, FileDialogIsARequestToTheClient) {
  std::shared_ptr<RpcWindow> window;
  RpcWindowHarness h([&](const std::string&, const Json&) -> Json {
    try {
      auto paths = window->create_file_dialog({"GBL Firmware (*.gbl;*.bin)", "All files (*.*)"});
      return paths ? Json(*paths) : Json("cancelled");
    } catch (const WebViewError& e) {
      return std::string("failed: ") + e.what();
    }
  });
  window = h.window;

  struct Case {
    const char* name;
    Json answer_member;  // {"result": ...} or {"error": ...}
    Json expected;
  };
  const Case cases[] = {
      {"chosen file", Json{{"result", {"/tmp/fw.gbl"}}}, Json::array({"/tmp/fw.gbl"})},
      {"cancelled", Json{{"result", nullptr}}, "cancelled"},
      {"client error", Json{{"error", {{"code", -1}, {"message", "no display"}}}},
       "failed: File dialog failed: no display"},
      {"not a list", Json{{"result", 5}},
       "failed: File dialog answered with something other than a list"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    EXPECT_EQ(dialog_round_trip(h, request(id, "select"), "open_file_dialog",
                                {{"file_types", {"GBL Firmware (*.gbl;*.bin)", "All files (*.*)"}}},
                                id, c.answer_member),
              c.expected);
  }

  // An answer to no open dialog is ignored; an open dialog ends with the input.
  h.send(R"({"jsonrpc":"2.0","id":"dialog-99","result":null})");
  h.send(request(++id, "select"));
  EXPECT_EQ(h.receive()["method"], "open_file_dialog");
  h.end_input();
  Json response = h.receive();
  EXPECT_EQ(response["id"], id);
  EXPECT_EQ(response["result"], "failed: The window closed while the file dialog was open");
}

// The save dialog as a request to the client: the proposed name, the filters and the page's
// title go with it; a path it answers is one the page may have written, nothing else is.
TEST(RpcWindow, SaveDialogIsARequestToTheClientAndItsPathsAloneMayBeWritten) {
  std::shared_ptr<RpcWindow> window;
  RpcWindowHarness h([&](const std::string&, const Json& params) -> Json {
    try {
      auto target = window->save_file_dialog("units.csv", {"CSV (*.csv)"},
                                             params.is_string() ? params.get<std::string>() : "");
      if (!target) return "cancelled";
      return target->path ? Json(*target->path) : Json("download");
    } catch (const WebViewError& e) {
      return std::string("failed: ") + e.what();
    }
  });
  window = h.window;

  struct Case {
    const char* name;
    Json title;          // what the page gives
    Json answer_member;  // {"result": ...} or {"error": ...}
    Json expected;
  };
  const Case cases[] = {
      {"chosen file", "Datei speichern", Json{{"result", "/home/u/units.csv"}},
       "/home/u/units.csv"},
      {"a list of one, as the open dialog answers", nullptr, Json{{"result", {"/tmp/b.csv"}}},
       "/tmp/b.csv"},
      {"cancelled", nullptr, Json{{"result", nullptr}}, "cancelled"},
      {"client error", nullptr, Json{{"error", {{"code", -1}, {"message", "no display"}}}},
       "failed: File dialog failed: no display"},
      {"not a path", nullptr, Json{{"result", 5}},
       "failed: Save dialog answered with something other than a path"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json expected_params{{"default_name", "units.csv"}, {"file_types", {"CSV (*.csv)"}}};
    if (c.title.is_string()) expected_params["title"] = c.title;
    ++id;
    const Json call{{"jsonrpc", "2.0"}, {"id", id}, {"method", "save"}, {"params", c.title}};
    EXPECT_EQ(dialog_round_trip(h, call, "save_file_dialog", expected_params, id, c.answer_member),
              c.expected);
  }
  EXPECT_TRUE(window->may_write_local_file("/home/u/units.csv"));
  EXPECT_TRUE(window->may_write_local_file("/tmp/b.csv"));
  for (const char* other : {"/home/u/other.csv", "/home/u/.bashrc", "", "5"}) {
    EXPECT_FALSE(window->may_write_local_file(other)) << other;
  }
}

// A call still running when the window goes: the window lets it finish before anything it
// uses goes, and its answer still reaches the client.
TEST(RpcWindow, ACallStillRunningWhenTheWindowGoesFinishesAndIsAnswered) {
  std::weak_ptr<RpcWindow> weak;
  std::promise<void> started;
  RpcWindowHarness h([&](const std::string&, const Json&) -> Json {
    started.set_value();
    // Runs on until the window is being destroyed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return weak.expired() ? "finished while the window went" : "the window stayed";
  });
  weak = h.window;
  h.send(request(1, "long"));
  started.get_future().wait();
  h.end_input();
  EXPECT_EQ(h.wait_served(), 0);
  h.window.reset();
  Json answer = h.receive();
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"], "finished while the window went");
}

}  // namespace
}  // namespace qiro::app
