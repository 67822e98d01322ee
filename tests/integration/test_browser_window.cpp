// The browser window over plain HTTP on loopback: the access checks (token header, Host,
// Origin, Sec-Fetch-Site, paths, sizes, stream count) each refusing with its status before
// anything runs, the page's public files served without the token and no cookie set, the
// launch file that opens the browser without the token on a command line, page calls
// as JSON-RPC, notifications as page-function events, the loaded and closed events, and the
// file dialog answered by an upload.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "browser_main.hpp"
#include "integration/support/app_process.hpp"
#include "integration/support/fake_unit.hpp"
#include "integration/support/http_client.hpp"
#include "platform/utf8_path.hpp"
#include "support/child_process.hpp"
#include "protocol_bridge/operations.hpp"
#include "unit/support/log_capture.hpp"
#include "unit/support/scoped_env.hpp"
#include "unit/support/temp_dir.hpp"
#include "window/browser/browser_access.hpp"
#include "window/browser/browser_window.hpp"

namespace qiro::test {
namespace {

using app::BrowserWindow;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class BrowserWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_bytes(dir / "web/index.html", "<!doctype html><title>page</title>");
    write_bytes(dir / "web/js/app.js", "window.x = 1;");
    write_bytes(dir / "web/css/app.css", "body{}");
    write_bytes(dir / "secret.txt", "outside the page folder");
#ifdef _WIN32
    // Windows needs a privilege for symbolic links (and wine makes none): without the link
    // its case of the refusal table is left out.
    std::error_code no_link;
    std::filesystem::create_symlink(dir / "secret.txt", dir / "web/link.txt", no_link);
    has_link = !no_link;
#else
    std::filesystem::create_symlink(dir / "secret.txt", dir / "web/link.txt");
    has_link = true;
#endif
    start();
  }

  bool has_link = false;

  void start(std::chrono::milliseconds grace = 10s) {
    app::BrowserOptions options;
    options.web_root = dir / "web";
    options.close_grace = grace;
    options.heartbeat = 100ms;
    options.max_event_streams = 2;
    options.max_request_bytes = 1024;
    options.max_upload_bytes = 4096;
    options.max_queued_bytes = 1024 * 1024;
    window = std::make_shared<BrowserWindow>(
        app::WindowOptions{}, options, [this](const std::string& method, const Json& params) {
          ++calls;
          if (method == "echo") return params;
          if (method == "bad")
            throw app::InvalidParams("Invalid params for bad: 'x' must be a string");
          throw app::UnknownOperation(method);
        });
    token = window->url().substr(window->url().find("#token=") + 7);
    host = "127.0.0.1:" + std::to_string(window->port());
    runner = std::async(std::launch::async, [this] { return window->run(false); });
  }

  void TearDown() override {
    if (window) {
      window->close();
      runner.wait();
    }
  }

  std::string token_header() const {
    return "X-Qiro-Token: " + token + "\r\n";
  }
  std::string page_headers() const {
    return "Host: " + host + "\r\n" + token_header();
  }
  std::string post(const std::string& path, const std::string& body,
                   const std::string& extra = "") const {
    return "POST " + path + " HTTP/1.1\r\n" + page_headers() + "Origin: http://" + host +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
  }
  HttpResponse rpc(const std::string& body) const {
    return exchange(window->port(), post("/rpc", body));
  }

  TempDir dir;
  std::shared_ptr<BrowserWindow> window;
  std::future<int> runner;
  std::atomic<int> calls{0};
  std::string token;
  std::string host;
};

TEST_F(BrowserWindowTest, RefusesEveryRequestThatFailsAnAccessCheckBeforeRunningIt) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[1]})";
  const std::string origin = "Origin: http://" + host + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(call.size()) + "\r\n";
  const std::string bare = "Host: " + host + "\r\n";
  const std::string navigate = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  const std::vector<Case> cases{
      {"no token on a call", "POST /rpc HTTP/1.1\r\n" + bare + origin + length + "\r\n" + call,
       403},
      {"no token on the event stream", "GET /events HTTP/1.1\r\n" + bare + "\r\n", 403},
      {"no token on an upload",
       "POST /upload?dialog=dialog-1&name=a.gbl HTTP/1.1\r\n" + bare + origin +
           "Content-Length: 4\r\n\r\nabcd",
       403},
      {"wrong token",
       "POST /rpc HTTP/1.1\r\n" + bare + "X-Qiro-Token: " + std::string(token.size(), '0') +
           "\r\n" + origin + length + "\r\n" + call,
       403},
      {"token cut short",
       "GET /events HTTP/1.1\r\n" + bare + "X-Qiro-Token: " + token.substr(1) + "\r\n\r\n", 403},
      // Cookies and the address reach the server without the page's scripts: neither counts.
      {"token in a cookie",
       "POST /rpc HTTP/1.1\r\n" + bare + "Cookie: qiro_token_" + std::to_string(window->port()) +
           "=" + token + "\r\n" + origin + length + "\r\n" + call,
       403},
      {"token in the query", "GET /events?token=" + token + " HTTP/1.1\r\n" + bare + "\r\n", 403},
      {"wrong Host (rebinding name)",
       "GET / HTTP/1.1\r\nHost: rebind.example:" + std::to_string(window->port()) + "\r\n" +
           token_header() + "\r\n",
       403},
      {"wrong Host (other address)",
       "GET / HTTP/1.1\r\nHost: 10.1.2.3:" + std::to_string(window->port()) + "\r\n" +
           token_header() + "\r\n",
       403},
      {"cross-site script load",
       "GET /js/app.js HTTP/1.1\r\n" + bare +
           "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: "
           "script\r\n\r\n",
       403},
      {"cross-site navigation to the event stream",
       "GET /events HTTP/1.1\r\n" + page_headers() + "Sec-Fetch-Site: cross-site\r\n" + navigate +
           "\r\n",
       403},
      {"cross-site page in a frame",
       "GET / HTTP/1.1\r\n" + bare +
           "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: "
           "iframe\r\n\r\n",
       403},
      {"cross-origin call",
       "POST /rpc HTTP/1.1\r\n" + page_headers() + "Origin: http://127.0.0.1:1\r\n" + length +
           "\r\n" + call,
       403},
      {"call without Origin", "POST /rpc HTTP/1.1\r\n" + page_headers() + length + "\r\n" + call,
       403},
      {"cross-site fetch",
       "GET / HTTP/1.1\r\n" + page_headers() + "Sec-Fetch-Site: same-site\r\n\r\n", 403},
      {"cross-origin event stream",
       "GET /events HTTP/1.1\r\n" + page_headers() + "Origin: http://127.0.0.1:1\r\n\r\n", 403},
      {"path with ..", "GET /../secret.txt HTTP/1.1\r\n" + page_headers() + "\r\n", 403},
      {"encoded ..", "GET /js/%2e%2e/%2E%2E/secret.txt HTTP/1.1\r\n" + page_headers() + "\r\n",
       403},
      {"encoded backslash", "GET /..%5csecret.txt HTTP/1.1\r\n" + page_headers() + "\r\n", 403},
      // On Windows the absolute path is a drive path, which the folder check refuses (403)
      // instead of finding nothing there.
      {"absolute path",
       "GET /" + (dir / "secret.txt").string() + " HTTP/1.1\r\n" + page_headers() + "\r\n",
#ifdef _WIN32
       403},
#else
       404},
#endif
      {"link out of the folder", "GET /link.txt HTTP/1.1\r\n" + page_headers() + "\r\n", 403},
      {"oversized call",
       "POST /rpc HTTP/1.1\r\n" + page_headers() + origin + "Content-Length: 1025\r\n\r\n" + call,
       413},
      {"oversized upload",
       "POST /upload?dialog=dialog-1&name=a.gbl HTTP/1.1\r\n" + page_headers() + origin +
           "Content-Length: 4097\r\n\r\n",
       413},
      {"body of unknown length",
       "POST /rpc HTTP/1.1\r\n" + page_headers() + origin + "Transfer-Encoding: chunked\r\n\r\n" +
           "5\r\nhello\r\n0\r\n\r\n",
       411},
      {"other method", "PUT /rpc HTTP/1.1\r\n" + page_headers() + origin + length + "\r\n" + call,
       405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!has_link && std::string(c.name) == "link out of the folder") continue;
    HttpResponse res = exchange(window->port(), c.request);
    EXPECT_EQ(res.status, c.status) << res.head;
    EXPECT_EQ(res.body.find("outside the page folder"), std::string::npos);
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(res.header("Set-Cookie"), "");
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(std::filesystem::is_empty(window->upload_dir()));
}

// The token travels only in the address's fragment, which no browser sends; the page's files
// are the same for everyone and need no token, so nothing the server answers sets a cookie.
TEST_F(BrowserWindowTest, ServesThePageFilesWithoutTheTokenAndSetsNoCookie) {
  LogCapture log("browser_window");
  EXPECT_EQ(window->url(), "http://" + host + "/#token=" + token);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    std::string path;
    std::string type;
  };
  for (const Case& c : std::vector<Case>{{"/", "text/html; charset=utf-8"},
                                         {"/index.html", "text/html; charset=utf-8"},
                                         {"/js/app.js", "text/javascript; charset=utf-8"},
                                         {"/css/app.css", "text/css; charset=utf-8"}}) {
    SCOPED_TRACE(c.path);
    HttpResponse res =
        exchange(window->port(), "GET " + c.path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), c.type);
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header("Set-Cookie"), "");
    EXPECT_EQ(res.body.find(token), std::string::npos);
  }
  // The launch file on disk opens the page as a top-level document from another site (a file
  // page has no origin of its own); it gets the public page, and only the page.
  HttpResponse launched =
      exchange(window->port(), "GET / HTTP/1.1\r\nHost: " + host +
                                   "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"
                                   "Sec-Fetch-Dest: document\r\n\r\n");
  EXPECT_EQ(launched.status, 200) << launched.head;
  EXPECT_EQ(launched.header("Content-Type"), "text/html; charset=utf-8");
  // With the token, a same-origin call runs.
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[1]})").status, 200);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(
      exchange(window->port(), "GET /missing.js HTTP/1.1\r\n" + page_headers() + "\r\n").status,
      404);
  // localhost names the same server.
  EXPECT_EQ(exchange(window->port(), "GET / HTTP/1.1\r\nHost: localhost:" +
                                         std::to_string(window->port()) + "\r\n\r\n")
                .status,
            200);
  EXPECT_EQ(log.text().find(token), std::string::npos);
}

TEST_F(BrowserWindowTest, AnswersCallsAsJsonRpcWithTheHeadlessErrorCodes) {
  struct Case {
    std::string name;
    std::string body;
    Json expected;  // the result, or the error code
    bool error;
  };
  const std::vector<Case> cases{
      {"result", R"({"jsonrpc":"2.0","id":7,"method":"echo","params":["a",2]})",
       Json::array({"a", 2}), false},
      {"unknown method", R"({"jsonrpc":"2.0","id":8,"method":"nope"})", -32601, true},
      {"invalid params", R"({"jsonrpc":"2.0","id":9,"method":"bad","params":[1]})", -32602, true},
      {"malformed", R"({"jsonrpc":"2.0",)", -32700, true},
      {"not an object", R"([1,2])", -32600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = rpc(c.body);
    ASSERT_EQ(res.status, 200) << res.head;
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    Json answer = Json::parse(res.body);
    if (c.error) {
      EXPECT_EQ(answer["error"]["code"], c.expected) << answer.dump();
    } else {
      EXPECT_EQ(answer["result"], c.expected) << answer.dump();
    }
  }
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","method":"echo"})").status, 204);
}

TEST_F(BrowserWindowTest, SendsNotificationsAsPageFunctionEventsAndRefusesOtherScripts) {
  std::atomic<int> loaded{0};
  window->add_loaded_handler([&] {
    ++loaded;
    window->evaluate_js(
        "window.startApp && window.startApp(); window.scanDevices && window.scanDevices();");
  });
  EventStream first(window->port(), page_headers());
  ASSERT_EQ(first.status(), 200);
  EXPECT_EQ(first.next(), Json({{"function", "startApp"}}));
  EXPECT_EQ(first.next(), Json({{"function", "scanDevices"}}));

  // A second page starts itself; the first one is not started again.
  EventStream second(window->port(), page_headers());
  ASSERT_EQ(second.status(), 200);
  EXPECT_EQ(second.next(), Json({{"function", "startApp"}}));
  EXPECT_EQ(second.next(), Json({{"function", "scanDevices"}}));
  EXPECT_EQ(loaded, 2);

  // A third page is one stream too many.
  EventStream third(window->port(), page_headers());
  EXPECT_EQ(third.status(), 429);
  EXPECT_EQ(loaded, 2);

  const std::string line = R"({"text": "a \"quoted\" line\nwith <b>", "timestamp": 1.5})";
  window->evaluate_js("window.onLogMessage && window.onLogMessage(" + line + ");");
  const Json event = {{"function", "onLogMessage"}, {"argument", Json::parse(line)}};
  EXPECT_EQ(first.next(), event);
  EXPECT_EQ(second.next(), event);

  EXPECT_THROW(window->evaluate_js("alert(1)"), app::WebViewError);
  window->evaluate_js("window.onOtaProgress && window.onOtaProgress({\"percent\": 5});");
  // The refused script sent nothing: the next event is the progress.
  EXPECT_EQ(first.next(), Json({{"function", "onOtaProgress"}, {"argument", {{"percent", 5}}}}));
}

// A page that reads far slower than a unit logs long lines: its queue stays within its
// bytes by losing the oldest lines, the newest arrive in order, and the page is told exactly
// how many it missed (the rest of its events are never dropped).
TEST_F(BrowserWindowTest, AStreamThatFallsBehindLosesItsOldestLinesAndIsToldHowMany) {
  EventStream page(window->port(), page_headers());
  ASSERT_EQ(page.status(), 200);
  // Far more than the queue's bytes and what the loopback socket holds while nobody reads.
  constexpr int LINES = 300;
  const std::string filler(64 * 1024, 'x');
  for (int i = 0; i < LINES; ++i) {
    window->evaluate_js("window.onLogMessage && window.onLogMessage({\"text\": \"" +
                        std::to_string(i) + " " + filler + "\", \"timestamp\": 1});");
  }
  window->evaluate_js("window.onRestartComplete && window.onRestartComplete({\"success\": true});");

  std::vector<int> received;
  std::size_t missed = 0;
  for (;;) {
    auto event = page.next("", 30s);
    ASSERT_TRUE(event) << "the stream ended before the last event";
    const std::string function = (*event)["function"];
    if (function == "onRestartComplete") break;
    if (function == "onEventsMissed") {
      EXPECT_EQ((*event)["argument"]["log_lines"], (*event)["argument"]["events"]);
      missed += (*event)["argument"]["log_lines"].get<std::size_t>();
      continue;
    }
    ASSERT_EQ(function, "onLogMessage");
    const std::string text = (*event)["argument"]["text"];
    received.push_back(std::stoi(text.substr(0, text.find(' '))));
  }
  EXPECT_GT(missed, 0u);
  EXPECT_EQ(received.size() + missed, static_cast<std::size_t>(LINES));
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), LINES - 1);
}

TEST_F(BrowserWindowTest, ClosesOnlyWhenNoPageComesBackWithinTheGracePeriod) {
  window->close();
  runner.wait();
  start(600ms);
  std::atomic<int> closed{0};
  window->add_closed_handler([&] { ++closed; });

  {
    EventStream page(window->port(), page_headers());
    ASSERT_EQ(page.status(), 200);
  }
  // A reload: the page comes back before the grace period ends.
  std::this_thread::sleep_for(300ms);
  EventStream reloaded(window->port(), page_headers());
  ASSERT_EQ(reloaded.status(), 200);
  EXPECT_EQ(runner.wait_for(900ms), std::future_status::timeout);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(window->closed_mark(), false);

  reloaded.close();
  ASSERT_EQ(runner.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(window->closed_mark(), true);
  EXPECT_THROW(window->evaluate_js("window.startApp && window.startApp();"), app::WebViewError);
}

TEST_F(BrowserWindowTest, AnswersTheFileDialogWithTheUploadedFile) {
  EventStream page(window->port(), page_headers());
  ASSERT_EQ(page.status(), 200);

  auto dialog = std::async(std::launch::async, [&] {
    return window->create_file_dialog({"GBL Firmware (*.gbl;*.bin)", "All files (*.*)"});
  });
  auto request = page.next("file_dialog");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["accept"], ".gbl,.bin");
  EXPECT_EQ((*request)["max_bytes"], 4096);
  const std::string id = (*request)["id"];

  // An upload for a dialog that does not exist is refused and stores nothing.
  EXPECT_EQ(exchange(window->port(), post("/upload?dialog=dialog-99&name=x.gbl", "data")).status,
            404);
  const std::string image = std::string("\xEB\x17\xA6\x03", 4) + "image bytes";
  HttpResponse res =
      exchange(window->port(), post("/upload?dialog=" + id + "&name=..%2Ffirm%20ware.gbl", image));
  EXPECT_EQ(res.status, 204) << res.head << res.body;
  auto paths = dialog.get();
  ASSERT_TRUE(paths);
  ASSERT_EQ(paths->size(), 1u);
  const std::filesystem::path file = paths->front();
  EXPECT_EQ(file.filename(), "firm ware.gbl");
  EXPECT_EQ(file.parent_path().parent_path(), window->upload_dir());
  EXPECT_EQ(read_bytes(file), image);

  // The page may have read for it only what it uploaded, by the path it was answered with.
  EXPECT_TRUE(window->may_read_local_file(paths->front()));
  write_bytes(window->upload_dir() / "planted.gbl", image);
  for (const std::filesystem::path& other :
       {dir / "secret.txt", window->upload_dir() / "planted.gbl",
        file.parent_path() / ".." / file.parent_path().filename() / file.filename(),
        std::filesystem::path("/etc/passwd")}) {
    EXPECT_FALSE(window->may_read_local_file(other.string())) << other;
  }

  // Cancelled by the page.
  dialog = std::async(std::launch::async, [&] { return window->create_file_dialog({}); });
  request = page.next("file_dialog");
  ASSERT_TRUE(request);
  EXPECT_EQ(exchange(window->port(),
                     post("/upload?dialog=" + std::string((*request)["id"]) + "&cancel=1", ""))
                .status,
            204);
  EXPECT_FALSE(dialog.get());

  // Cancelled because its page went away.
  dialog = std::async(std::launch::async, [&] { return window->create_file_dialog({}); });
  ASSERT_TRUE(page.next("file_dialog"));
  page.close();
  ASSERT_EQ(dialog.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(dialog.get());
  EXPECT_THROW(window->create_file_dialog({}), app::WebViewError);  // no page open
}

// The user's browser saves the page's files itself: the save dialog answers with a download,
// and no path (an uploaded file's included) may be written for the page.
TEST_F(BrowserWindowTest, TheSaveDialogAnswersThatThePageOffersADownload) {
  EXPECT_EQ(window->save_file_dialog("units.csv", {"CSV (*.csv)"}, "Save file"),
            std::optional<app::SaveTarget>(app::SaveTarget{}));
  write_bytes(window->upload_dir() / "planted.csv", "x");
  for (const std::filesystem::path& path :
       {dir / "units.csv", window->upload_dir() / "planted.csv", std::filesystem::path("")}) {
    EXPECT_FALSE(window->may_write_local_file(path.string())) << path;
  }
}

TEST_F(BrowserWindowTest, TheUploadedFileKeepsItsNameToWholeCharacters) {
  EventStream page(window->port(), page_headers());
  ASSERT_EQ(page.status(), 200);
  const auto repeated = [](std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Case {
    const char* name;
    std::string sent;
    std::string kept;
  };
  const Case cases[] = {
      {"ends in a non-ASCII character", "\u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430",
       "\u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430"},
      // 200 bytes are kept: 100 two-byte characters, or 66 three-byte ones.
      {"cut after a two-byte character", repeated("\u0436", 120), repeated("\u0436", 100)},
      {"cut before a three-byte character", repeated("\u20ac", 70), repeated("\u20ac", 66)},
      {"broken UTF-8 and refused characters",
       "a\xFF\xE2\x82"
       "b|\x01.gbl",
       "a__b__.gbl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = std::async(std::launch::async, [&] { return window->create_file_dialog({}); });
    auto request = page.next("file_dialog");
    ASSERT_TRUE(request);
    std::string encoded;
    for (unsigned char b : c.sent) {
      static const char* const hex = "0123456789ABCDEF";
      encoded += {'%', hex[b >> 4], hex[b & 0xF]};
    }
    const std::string id = (*request)["id"];
    EXPECT_EQ(
        exchange(window->port(), post("/upload?dialog=" + id + "&name=" + encoded, "x")).status,
        204);
    auto paths = dialog.get();
    ASSERT_TRUE(paths && paths->size() == 1u);
    EXPECT_EQ(app::utf8_from_path(app::path_from_utf8(paths->front()).filename()), c.kept);
  }
}

TEST_F(BrowserWindowTest, RemovesItsUploadFolderWithTheWindow) {
  const auto folder = window->upload_dir();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  window->close();
  runner.wait();
  window.reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// The launch file holds the address, token included, where only the user can read it, sends
// the browser on to it, and goes with its object.
TEST(BrowserLaunchFile, LeadsToTheAddressFromAFileOnlyTheUserCanRead) {
  const std::string address = "http://127.0.0.1:4321/#token=00112233445566778899aabbccddeeff";
  std::filesystem::path path;
  {
    app::LaunchFile launch(address);
    path = launch.path();
    const std::string page = read_bytes(path);
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0; url=" + address + "\">"),
              std::string::npos)
        << page;
#ifndef _WIN32
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(path).permissions() & perms::all,
              perms::owner_read | perms::owner_write);
    EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions() & perms::all,
              perms::owner_all);
#endif
  }
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
  // Markup in the address cannot end the attribute.
  EXPECT_EQ(app::launch_page("a\"><b>&").find("a\"><b>"), std::string::npos);
}

#ifndef _WIN32
// What the browser is started with is readable by every local user (/proc/PID/cmdline): the
// launcher gets the launch file's name, never the token, and the file leads to the address.
TEST(BrowserLaunchFile, TheBrowserIsStartedWithoutTheTokenOnItsCommandLine) {
  TempDir dir;
  write_bytes(dir / "web/index.html", "<!doctype html><title>page</title>");
  const auto seen = dir / "seen";
  // A stand-in for xdg-open that keeps its arguments and what the file it was given holds.
  write_bytes(dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen.string() +
                                        ".args'\ncat \"$1\" > '" + seen.string() + ".page'\nmv '" +
                                        seen.string() + ".args' '" + seen.string() + "'\n");
  std::filesystem::permissions(dir / "bin/xdg-open", std::filesystem::perms::owner_all);
  ScopedEnv env;
  env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  env.set("QIRO_PAGE_DIR", (dir / "web").string());

  app::BrowserArgs args;
  auto window = app::open_browser_window(
      app::WindowOptions{}, [](const std::string&, const Json&) { return Json(); }, args);
  const std::string url = window->url();
  const std::string token = url.substr(url.rfind("token=") + 6);
  ASSERT_EQ(token.size(), 32u);

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(seen) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(seen)) << "the launcher was not started";
  const std::string argv = read_bytes(seen);
  EXPECT_EQ(argv.find(token), std::string::npos) << argv;
  const std::filesystem::path opened = argv.substr(0, argv.find('\n'));
  EXPECT_EQ(opened.filename(), "open.html");
  EXPECT_NE(read_bytes(dir / "seen.page").find("url=" + url + "\""), std::string::npos);

  window.reset();
  EXPECT_FALSE(std::filesystem::exists(opened));
}

#ifndef _WIN32
// The program leaves at once while a call still runs, without destroying what the call uses;
// what it keeps on disk for the run must go all the same: the upload folder with the firmware
// images the page sent, and the launch file's folder.
TEST(BrowserProgram, LeavesNoPrivateFolderBehindWhenItEndsDuringACall) {
  if (AppProcess::binary_path().empty()) GTEST_SKIP() << "QIRO_CONFIG_BIN is not set";
  TempDir dir;
  write_bytes(dir / "web/index.html", "<!doctype html><title>page</title>");
  std::filesystem::create_directories(dir / "tmp");
  const auto launched = dir / "launched";
  write_bytes(dir / "bin/xdg-open", "#!/bin/sh\ntouch '" + launched.string() + "'\n");
  std::filesystem::permissions(dir / "bin/xdg-open", std::filesystem::perms::owner_all);
  FakeUnit silent_unit;
  silent_unit.silence(qiro::PKT_TYPE_STATUS_REQ);

  struct Way {
    const char* name;
    int signal;  // how the run ends: Ctrl+C (SIGINT) or a stop request (SIGTERM)
  };
  for (const Way way : {Way{"Ctrl+C", SIGINT}, Way{"SIGTERM", SIGTERM}}) {
    SCOPED_TRACE(way.name);
    ChildOptions options;
    options.argv = {AppProcess::binary_path(), "--browser"};
    options.env = {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                   {"TMPDIR", (dir / "tmp").string()},
                   {"QIRO_PAGE_DIR", (dir / "web").string()},
                   {AppProcess::settings_folder_variable(), (dir / "config").string()}};
    options.pipe_stdin = false;
    options.stderr_file = dir / "stderr.log";
    ChildProcess app(options);
    std::string url;
    while (auto line = app.read_line(10s)) {
      if (line->find("#token=") != std::string::npos) {
        url = line->substr(line->find("http://"));
        break;
      }
    }
    ASSERT_FALSE(url.empty()) << read_bytes(dir / "stderr.log");
    const PageClient page(url);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(launched)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the launcher was not started";
      std::this_thread::sleep_for(20ms);
    }
    std::filesystem::remove(launched);
    ASSERT_FALSE(std::filesystem::is_empty(dir / "tmp"));

    // A connect that waits for a status the unit never sends holds a call worker.
    // (Its answer is cut off by the end of the program.)
    auto call = std::async(std::launch::async, [&] {
      (void)page.call({{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "connect_bridge"},
                       {"params", {silent_unit.host(), silent_unit.port(), 30.0}}});
    });
    ASSERT_TRUE(silent_unit.wait_for(qiro::PKT_TYPE_STATUS_REQ, 10s));

    ASSERT_EQ(::kill(static_cast<pid_t>(app.pid()), way.signal), 0);
    EXPECT_EQ(app.wait_exit(10s), std::optional<int>(0)) << read_bytes(dir / "stderr.log");
    call.wait();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "tmp")) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}
#endif
#endif

}  // namespace
}  // namespace qiro::test
