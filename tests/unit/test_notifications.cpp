// The notification channel and log relay: window liveness, script texts evaluated in the
// page, the bounded log history, and the clipboard operation's Linux path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json_text.hpp"
#include "platform/clipboard.hpp"
#include "platform/clipboard_command.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "support/child_process.hpp"
#include "support/fake_window.hpp"
#include "unit/support/log_capture.hpp"
#include "unit/support/protocol_bridge_test_access.hpp"
#include "unit/support/scoped_env.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

using Access = ProtocolBridgeTestAccess;
using qiro::test::FakeWindow;

class NotificationsTest : public testing::Test {
 protected:
  qiro::test::TempDir dir_;
  ProtocolBridge bridge_{dir_ / "settings.json"};
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
};

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The page receives each line as the identical "text", in a one-line ASCII payload.
TEST_F(NotificationsTest, LogLinesReachThePageAsTheIdenticalText) {
  bridge_.set_window(window_);
  struct Case {
    std::string line;
    std::string escaped;  // the line as the payload spells it
  };
  const Case cases[] = {
      {"plain line", "\"plain line\""},
      {"", "\"\""},
      {"say \"hi\" to C:\\unit", R"("say \"hi\" to C:\\unit")"},
      {"two\nlines\r\n\ttab", R"("two\nlines\r\n\ttab")"},
      {"</script><script>alert(1)</script>", R"("</script><script>alert(1)</script>")"},
      {"Te\u0161\u00edn \u2028 \U0001F600", R"("Te\u0161\u00edn \u2028 \ud83d\ude00")"},
  };
  const std::string prefix = "window.onLogMessage && window.onLogMessage(";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    const double before = unix_now();
    Access::receive_log(bridge_, c.line);
    const double after = unix_now();
    const std::string script = window_->evaluated().back();

    ASSERT_TRUE(script.starts_with(prefix + "{\"text\": " + c.escaped + ", \"timestamp\": "))
        << script;
    ASSERT_TRUE(script.ends_with("});"));
    for (char ch : script) ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << script;
    const std::string payload_text =
        script.substr(prefix.size(), script.size() - prefix.size() - 2);
    const Json payload = Json::parse(payload_text);
    EXPECT_EQ(payload.size(), 2u);
    EXPECT_EQ(payload["text"], c.line);
    EXPECT_TRUE(payload["timestamp"].is_number_float());
    EXPECT_GE(payload["timestamp"].get<double>(), before - 0.001);
    EXPECT_LE(payload["timestamp"].get<double>(), after + 0.001);
  }
  EXPECT_EQ(window_->evaluated().size(), std::size(cases));
  EXPECT_EQ(bridge_.get_logs()["logs"].size(), std::size(cases));
}

TEST_F(NotificationsTest, HistoryKeepsTheNewest2000Lines) {
  for (int i = 0; i < 2005; ++i) Access::receive_log(bridge_, "line " + std::to_string(i));
  const Json logs = bridge_.get_logs();
  ASSERT_EQ(logs["success"], true);
  ASSERT_EQ(logs["logs"].size(), 2000u);
  EXPECT_EQ(logs["logs"].front(), "line 5");
  EXPECT_EQ(logs["logs"].back(), "line 2004");

  // The list returned is a copy; clearing empties the history, later lines are kept.
  Access::receive_log(bridge_, "after");
  EXPECT_EQ(logs["logs"].size(), 2000u);
  EXPECT_EQ(bridge_.clear_logs(), Json::parse(R"({"success": true})"));
  EXPECT_EQ(bridge_.get_logs(), Json::parse(R"({"success": true, "logs": []})"));
  Access::receive_log(bridge_, "fresh");
  EXPECT_EQ(bridge_.get_logs()["logs"], Json::array({"fresh"}));
}

// Lines of the largest size a line is kept at fill the byte bound long before the count.
TEST_F(NotificationsTest, HistoryKeepsTheNewestLinesWithinItsByteBound) {
  const auto line = [](int n) {
    std::string text = std::to_string(n) + " ";
    return text + std::string(qiro::MAX_LOG_LINE_BYTES - text.size(), 'x');
  };
  const std::size_t fit = MAX_LOG_HISTORY_BYTES / qiro::MAX_LOG_LINE_BYTES;
  const int sent = static_cast<int>(fit) + 40;
  for (int i = 0; i < sent; ++i) Access::receive_log(bridge_, line(i));
  Json logs = bridge_.get_logs()["logs"];
  ASSERT_EQ(logs.size(), fit);
  EXPECT_EQ(logs.front(), line(sent - static_cast<int>(fit)));
  EXPECT_EQ(logs.back(), line(sent - 1));

  // Cleared, the bound starts from nothing again.
  bridge_.clear_logs();
  for (int i = 0; i < static_cast<int>(fit); ++i) Access::receive_log(bridge_, line(i));
  EXPECT_EQ(bridge_.get_logs()["logs"].size(), fit);
}

TEST_F(NotificationsTest, LinesBeforeTheWindowOrAfterItClosedAreStoredNotPushed) {
  Access::receive_log(bridge_, "early");
  bridge_.set_window(window_);
  Access::receive_log(bridge_, "shown");
  ASSERT_EQ(window_->closed_handler_count(), 1u);
  window_->fire_closed();
  EXPECT_EQ(Access::window(bridge_), nullptr);
  Access::receive_log(bridge_, "late");

  ASSERT_EQ(window_->evaluated().size(), 1u);
  EXPECT_NE(window_->evaluated()[0].find("\"shown\""), std::string::npos);
  EXPECT_EQ(bridge_.get_logs()["logs"], Json::array({"early", "shown", "late"}));

  // Attaching a window again resumes the notifications.
  bridge_.set_window(window_);
  Access::receive_log(bridge_, "again");
  EXPECT_EQ(window_->evaluated().size(), 2u);
}

TEST_F(NotificationsTest, LivenessRules) {
  const auto other = std::make_shared<FakeWindow>();
  struct Case {
    const char* name;
    std::function<void(FakeWindow&)> arrange;
    bool alive;
  };
  const Case cases[] = {
      {"attached, no marks, no list", [](FakeWindow&) {}, true},
      {"closed mark true", [](FakeWindow& w) { w.set_closed_mark(true); }, false},
      {"destroyed mark true", [](FakeWindow& w) { w.set_destroyed_mark(true); }, false},
      {"marks present but false",
       [](FakeWindow& w) {
         w.set_closed_mark(false);
         w.set_destroyed_mark(false);
       },
       true},
      {"open list without it",
       [&](FakeWindow& w) { w.set_open_windows(std::vector<const Window*>{other.get()}); }, false},
      {"open list with it",
       [&](FakeWindow& w) {
         w.set_open_windows(std::vector<const Window*>{other.get(), &w});
       },
       true},
      {"empty open list", [](FakeWindow& w) { w.set_open_windows(std::vector<const Window*>{}); },
       true},
      {"open list unavailable", [&](FakeWindow& w) { w.fail_open_window_list("facility gone"); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = std::make_shared<FakeWindow>();
    c.arrange(*window);
    bridge_.set_window(window);
    EXPECT_EQ(Access::is_window_alive(bridge_, window), c.alive);
    Access::dispatch_ui_js(bridge_, "x();");
    EXPECT_EQ(window->evaluated().size(), c.alive ? 1u : 0u);
  }

  // Only the very object attached counts, and nothing is alive once the window closed.
  auto window = std::make_shared<FakeWindow>();
  bridge_.set_window(window);
  EXPECT_FALSE(Access::is_window_alive(bridge_, other));
  EXPECT_FALSE(Access::is_window_alive(bridge_, nullptr));
  Access::mark_window_closed(bridge_);
  EXPECT_FALSE(Access::is_window_alive(bridge_, window));
}

TEST_F(NotificationsTest, AWindowWithoutClosedEventStaysInUse) {
  window_->offer_closed_event(false);
  bridge_.set_window(window_);
  EXPECT_EQ(window_->closed_handler_count(), 0u);
  Access::dispatch_ui_js(bridge_, "a();");

  auto refusing = std::make_shared<FakeWindow>();
  refusing->refuse_closed_handlers("no events here");
  qiro::test::LogCapture log;
  EXPECT_NO_THROW(bridge_.set_window(refusing));
  EXPECT_EQ(log.text(), "debug Failed to attach window closed listener: no events here\n");
  Access::dispatch_ui_js(bridge_, "b();");
  EXPECT_EQ(window_->evaluated(), std::vector<std::string>{"a();"});
  EXPECT_EQ(refusing->evaluated(), std::vector<std::string>{"b();"});
}

TEST_F(NotificationsTest, EvaluationFailuresNeverReachTheNotifierAndAreLogged) {
  bridge_.set_window(window_);
  struct Case {
    std::function<void()> failure;
    const char* logged;
  };
  const Case cases[] = {
      {[] { throw WebViewError("ReferenceError: x is not defined"); },
       "debug Failed to evaluate UI JS notification: ReferenceError: x is not defined\n"},
      {[] { throw std::system_error(EPIPE, std::generic_category(), "send"); },
       "debug Failed to evaluate UI JS notification: send: Broken pipe\n"},
      {[] { throw std::out_of_range("no such key"); },
       "debug Failed to evaluate UI JS notification: no such key\n"},
      {[] { throw std::logic_error("unexpected"); },
       "debug Unexpected UI JS notification failure: unexpected\n"},
      {[] { throw 42; }, "debug Unexpected UI JS notification failure: unknown error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    qiro::test::LogCapture log;
    window_->fail_evaluations_with(c.failure);
    EXPECT_NO_THROW(Access::dispatch_ui_js(bridge_, "f();"));
    EXPECT_EQ(log.text(), c.logged);
    EXPECT_NO_THROW(Access::receive_log(bridge_, "still stored"));
  }
  EXPECT_EQ(bridge_.get_logs()["logs"].size(), std::size(cases));
}

// Without a display (as in tests and the RPC mode) GTK offers no clipboard.
TEST_F(NotificationsTest, ClipboardWithoutDisplayIsUnavailable) {
  qiro::test::ScopedEnv env;
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EQ(platform_id(), "linux");
  EXPECT_EQ(bridge_.copy_to_clipboard("text"),
            Json::parse(R"({"success": false, "error": "GTK clipboard unavailable"})"));
}

TEST(ClipboardCommand, RunsTheCommandWithItsInputAndReportsHowItEnded) {
  using std::chrono::milliseconds;
  qiro::test::TempDir dir;
  const std::string out = (dir / "out").string();
  const std::string big(1 << 20, 'q');  // more than a pipe buffer holds

  EXPECT_EQ(
      run_command_with_input({"sh", "-c", "cat > " + out}, "h\u00e9\nllo", milliseconds(5000)),
      std::nullopt);
  EXPECT_EQ(qiro::test::read_bytes(out), "h\u00e9\nllo");
  EXPECT_EQ(run_command_with_input({"sh", "-c", "cat > " + out}, big, milliseconds(5000)),
            std::nullopt);
  EXPECT_EQ(qiro::test::read_bytes(out).size(), big.size());
  // A command that exits without reading its input succeeds by its status.
  EXPECT_EQ(run_command_with_input({"true"}, big, milliseconds(5000)), std::nullopt);

  EXPECT_EQ(run_command_with_input({"sh", "-c", "exit 3"}, "", milliseconds(5000)),
            "Command 'sh -c exit 3' returned non-zero exit status 3");
  EXPECT_EQ(run_command_with_input({"sh", "-c", "kill -9 $$"}, "", milliseconds(5000)),
            "Command 'sh -c kill -9 $$' died with signal 9");
  EXPECT_EQ(run_command_with_input({"qiro-no-such-command"}, "x", milliseconds(5000)),
            "Cannot start 'qiro-no-such-command': No such file or directory");
  EXPECT_EQ(run_command_with_input({"sleep", "30"}, "", milliseconds(200)),
            "Command 'sleep 30' timed out after 0.2 seconds");
  // A command that never reads: the input cannot be delivered in time either.
  EXPECT_EQ(run_command_with_input({"sleep", "30"}, big, milliseconds(300)),
            "Command 'sleep 30' timed out after 0.3 seconds");
}

#ifdef __linux__
// The command line blocks Ctrl+C in its threads and takes it on a watcher thread; a command
// it starts must not inherit the block, or the user's Ctrl+C would not end it.
TEST(ClipboardCommand, TheCommandStartsWithNoSignalBlocked) {
  qiro::test::TempDir dir;
  const std::string out = (dir / "mask").string();
  std::optional<std::string> result = "not run";
  std::thread blocked([&] {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    // (Not through a shell, which clears its mask itself: cp copies its own status.)
    result = run_command_with_input({"cp", "/proc/self/status", out}, "",
                                    std::chrono::milliseconds(5000));
  });
  blocked.join();
  ASSERT_EQ(result, std::nullopt);
  EXPECT_NE(qiro::test::read_bytes(out).find("\nSigBlk:\t0000000000000000\n"), std::string::npos)
      << qiro::test::read_bytes(out);
}
#endif

}  // namespace
}  // namespace qiro::app

namespace qiro::app {
namespace {

// A private X server for one test, on a display number of its own, reached through its
// local socket only (no TCP). Stopped and reaped on every path.
class PrivateXServer {
 public:
  PrivateXServer() {
    // Xvfb picks a free display itself and writes its number to its output once it is ready;
    // setpriv gives it a parent-death signal, so it never outlives the test, however that ends.
    qiro::test::ChildOptions options;
    options.argv = {"setpriv",   "--pdeathsig", "TERM",    "Xvfb", "-displayfd", "1",
                    "-nolisten", "tcp",         "-screen", "0",    "640x480x24"};
    options.pipe_stdin = false;
    server_ = std::make_unique<qiro::test::ChildProcess>(options);
    const auto number = server_->read_line(std::chrono::seconds(10));
    if (number && !number->empty()) display_ = ":" + *number;
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  ~PrivateXServer() { server_->stop(); }
  bool ready() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<qiro::test::ChildProcess> server_;
  std::string display_;
};

// GTK keeps its display open for the life of the process, so every test of one process
// uses the same server; it is stopped after the last test.
class SharedXServer : public testing::Environment {
 public:
  static PrivateXServer& get() {
    if (!server_) server_ = std::make_unique<PrivateXServer>();
    return *server_;
  }
  void TearDown() override { server_.reset(); }

 private:
  static inline std::unique_ptr<PrivateXServer> server_;
};
const auto* const shared_x_server_environment =
    testing::AddGlobalTestEnvironment(new SharedXServer);

// Reads the clipboard back through GTK, loaded the same way the application loads it.
std::optional<std::string> read_gtk_clipboard() {
  void* gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (gtk == nullptr) return std::nullopt;
  auto intern = reinterpret_cast<void* (*)(const char*, int)>(::dlsym(gtk, "gdk_atom_intern"));
  auto get = reinterpret_cast<void* (*)(void*)>(::dlsym(gtk, "gtk_clipboard_get"));
  auto wait_for_text =
      reinterpret_cast<char* (*)(void*)>(::dlsym(gtk, "gtk_clipboard_wait_for_text"));
  auto free_text = reinterpret_cast<void (*)(void*)>(::dlsym(gtk, "g_free"));
  char* text = wait_for_text(get(intern("CLIPBOARD", 0)));
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  free_text(text);
  return copy;
}

// The shared private X server as the display, and nothing else a desktop session would offer.
class ClipboardWithDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    PrivateXServer& server = SharedXServer::get();
    ASSERT_TRUE(server.ready()) << "Xvfb did not start";
    env.set("DISPLAY", server.display());
    env.set("NO_AT_BRIDGE", "1");  // no accessibility bus: no daemon outlives the test
    env.set("WAYLAND_DISPLAY", std::nullopt);
  }

  qiro::test::ScopedEnv env;
};

TEST_F(ClipboardWithDisplay, CopiesTheWholeTextToTheGtkClipboard) {
  qiro::test::TempDir dir;
  ProtocolBridge bridge(dir / "settings.json");
  const std::string text = "unit log:\n\"quoted\" \\ \u00e9\u20ac \U0001F600";
  EXPECT_EQ(bridge.copy_to_clipboard(text), Json::parse(R"({"success": true})"));
  EXPECT_EQ(read_gtk_clipboard(), text);
}

// With a GTK loop running on another thread (the window's GUI thread), the copy is handed
// to that thread: a page-call thread cannot take GTK's main context while the loop owns it.
TEST_F(ClipboardWithDisplay, CopiesOnTheThreadOfARunningGtkLoop) {
  void* gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(gtk, nullptr);
  auto loop_new = reinterpret_cast<void* (*)(void*, int)>(::dlsym(gtk, "g_main_loop_new"));
  auto loop_run = reinterpret_cast<void (*)(void*)>(::dlsym(gtk, "g_main_loop_run"));
  auto loop_quit = reinterpret_cast<void (*)(void*)>(::dlsym(gtk, "g_main_loop_quit"));
  auto loop_running = reinterpret_cast<int (*)(void*)>(::dlsym(gtk, "g_main_loop_is_running"));
  auto loop_unref = reinterpret_cast<void (*)(void*)>(::dlsym(gtk, "g_main_loop_unref"));
  auto acquire = reinterpret_cast<int (*)(void*)>(::dlsym(gtk, "g_main_context_acquire"));
  auto release = reinterpret_cast<void (*)(void*)>(::dlsym(gtk, "g_main_context_release"));
  void* loop = loop_new(nullptr, 0);
  std::thread gui([&] { loop_run(loop); });
  while (!loop_running(loop)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(acquire(nullptr)) << "the loop should own GTK's main context";

  qiro::test::TempDir dir;
  ProtocolBridge bridge(dir / "settings.json");
  const Json result = bridge.copy_to_clipboard("from a page-call thread");
  loop_quit(loop);
  gui.join();
  loop_unref(loop);
  EXPECT_EQ(result, Json::parse(R"({"success": true})"));
  ASSERT_TRUE(acquire(nullptr));
  EXPECT_EQ(read_gtk_clipboard(), "from a page-call thread");
  release(nullptr);
}

}  // namespace
}  // namespace qiro::app
