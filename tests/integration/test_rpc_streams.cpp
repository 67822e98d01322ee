// The headless mode's byte streams and arguments, which Windows treats unlike POSIX: lines
// end in a bare "\n" (no text-mode "\r\n"), a 0x1A byte in the input is data (no text-mode
// end of file), and arguments outside the ANSI code page arrive intact.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "integration/support/app_process.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class RpcStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (AppProcess::binary_path().empty()) GTEST_SKIP() << "QIRO_CONFIG_BIN is not set";
  }
  TempDir dir;
};

TEST_F(RpcStreams, LinesEndInALineFeedAndAnEndOfFileByteIsData) {
  AppProcess app(dir.path());
  app.send_line("\x1a");  // not JSON: answered as a parse error, and the input goes on
  const auto error = app.receive_line(10s);
  ASSERT_TRUE(error) << app.stderr_text();
  ASSERT_FALSE(error->empty());
  EXPECT_NE(error->back(), '\r') << "text-mode line end";
  EXPECT_EQ(Json::parse(*error)["error"]["code"], -32700);

  app.send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "get_app_info"}});
  const auto info = app.receive_line(10s);
  ASSERT_TRUE(info) << "the input ended at the 0x1A byte\n" << app.stderr_text();
  EXPECT_NE(info->back(), '\r') << "text-mode line end";
  EXPECT_EQ(Json::parse(*info)["id"], 1);
}

TEST_F(RpcStreams, ArgumentsOutsideTheAnsiCodePageArriveAsUtf8) {
  const std::string argument = "--J\u00fcrgen-\u65e5\u672c";
  AppProcess app(dir.path(), {argument});
  EXPECT_EQ(app.wait_exit(10s), 2);
  EXPECT_NE(app.stderr_text().find("unknown option '" + argument + "'"), std::string::npos)
      << app.stderr_text();
}

// The program itself, not only its parser, refuses what it cannot honour: before, a browser
// option beside --rpc was ignored and a value option at the end was called unknown.
TEST_F(RpcStreams, RefusedArgumentsEndTheProgramWithTheirReason) {
  struct Case {
    std::vector<std::string> args;  // after --rpc
    std::string error;
  };
  const Case cases[] = {
      {{"--no-open"}, "qiro-config: --no-open cannot be used with --rpc"},
      {{"--port"}, "qiro-config: --port needs a port number"},
      {{"--browser"}, "qiro-config: --rpc and --browser cannot be used together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    AppProcess app(dir.path(), c.args);
    EXPECT_EQ(app.wait_exit(10s), 2);
    EXPECT_EQ(app.stderr_text().rfind(c.error, 0), 0u) << app.stderr_text();
  }
}

}  // namespace
}  // namespace qiro::test
