// Reading page-function calls back out of the scripts the bridge evaluates: the forms the
// bridge writes are taken apart exactly, and anything else is refused.
#include <gtest/gtest.h>

#include "window/page_calls.hpp"

namespace qiro::app {
namespace {

using Json = nlohmann::ordered_json;

// Checks the reader that turns an evaluated script into a list of page calls, each a function name
// with an optional JSON argument, and the writer that turns such calls into JSON array elements.
// The reader has to accept the guarded call form exactly and give an empty result for anything
// else. The writer's output has to be plain ASCII that parses once joined.
TEST(PageCalls, ReadsTheBridgesNotificationScripts) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<PageCall> expected;
  };
  // In the raw strings the escapes stay as written, so decoding them is left to the JSON parser.
  // The log text also contains the characters that end a call, so cutting at the first such
  // sequence would split the argument.
  const std::vector<Case> cases{
      {"start-up script",
       "window.startApp && window.startApp(); window.scanDevices && window.scanDevices();",
       {{"startApp", std::nullopt}, {"scanDevices", std::nullopt}}},
      {"log line with quotes, a line break and non-ASCII escapes",
       R"(window.onLogMessage && window.onLogMessage({"text": "a \"b\" \\ c\n\u00e9 );", "timestamp": 1700000000.25});)",
       {{"onLogMessage",
         Json::parse(R"({"text": "a \"b\" \\ c\n\u00e9 );", "timestamp": 1700000000.25})")}}},
      {"restart result",
       R"(window.onRestartComplete && window.onRestartComplete({"in_progress": false, "success": true});)",
       {{"onRestartComplete", Json{{"in_progress", false}, {"success", true}}}}},
      {"firmware progress with trailing white space",
       "window.onOtaProgress && window.onOtaProgress({\"percent\": 40});  \n",
       {{"onOtaProgress", Json{{"percent", 40}}}}},
      {"batch progress",
       R"(window.onBatchProgress && window.onBatchProgress({"running": true, "units": []});)",
       {{"onBatchProgress", Json{{"running", true}, {"units", Json::array()}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = page_calls_from_script(c.script);
    // Fatal, because the result is dereferenced next.
    ASSERT_TRUE(calls);
    EXPECT_EQ(*calls, c.expected);
  }
}

TEST(PageCalls, RefusesEveryOtherScript) {
  // Near misses of the accepted form: no guard, an unlisted name, a listed name with a letter
  // added, a guard and call that name different functions, and a missing final semicolon.
  const std::vector<std::string> scripts{
      "",
      "alert(1)",
      "window.startApp();",
      "window.evil && window.evil();",
      "window.startAppX && window.startAppX();",
      "window.startApp && window.scanDevices();",
      "window.startApp && window.startApp()",
      "window.startApp && window.startApp(); alert(1);",
      // Code after an argument cannot hide inside it: the rest is no JSON text.
      R"(window.onLogMessage && window.onLogMessage({"text": "x"}); alert(1); f({});)",
      R"(window.onLogMessage && window.onLogMessage({"text": "x"}, alert(1));)",
      "window.onLogMessage && window.onLogMessage(alert(1));",
      "window.onLogMessage && window.onLogMessage({text: 1});",
      // Only the last call may carry an argument.
      R"(window.onOtaProgress && window.onOtaProgress({}); window.startApp && window.startApp();)",
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    // Refusal is an empty result, not an exception, and that holds for the empty script too.
    EXPECT_FALSE(page_calls_from_script(script));
  }
}

// The desktop window joins the elements of many notifications into one array with commas.
TEST(PageCalls, ElementsOfManyScriptsJoinIntoOneArray) {
  const std::vector<PageCall> first{{"startApp", std::nullopt}, {"scanDevices", std::nullopt}};
  // The lone byte 0xff is not valid UTF-8; the writer must replace it with U+FFFD, as the expected
  // text shows.
  const std::vector<PageCall> second{
      {"onLogMessage", Json{{"text", "caf\u00e9 \"x\" \xff"}, {"timestamp", 1700000000.25}}}};
  // The elements come without brackets, so the caller adds these and the commas between batches.
  const std::string text =
      "[" + page_calls_json_elements(first) + "," + page_calls_json_elements(second) + "]";
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // the comparison unnoticed.
  for (const char c : text) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << text;
  // Comparing parsed values leaves the writer free in its spacing and choice of escapes.
  EXPECT_EQ(Json::parse(text), Json::parse(R"([
    {"function": "startApp"},
    {"function": "scanDevices"},
    {"function": "onLogMessage", "argument": {"text": "caf\u00e9 \"x\" \ufffd", "timestamp": 1700000000.25}}
  ])"));
}

}  // namespace
}  // namespace qiro::app
