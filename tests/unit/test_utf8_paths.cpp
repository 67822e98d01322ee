// Paths travel as UTF-8 between the page and the bridge: a firmware file whose name lies
// outside the system's ANSI code page (on Windows) is still found, measured and named.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/utf8_path.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "support/fake_window.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

TEST(Utf8Paths, AFirmwareFileNamedOutsideAsciiIsFoundAndNamed) {
  qiro::test::TempDir dir;
  const std::string name = "J\u00fcrgen-\u65e5\u672c.gbl";
  const auto file = dir.path() / path_from_utf8(name);
  qiro::test::write_bytes(file, std::string(100, 'x'));
  const std::string chosen = utf8_from_path(file);

  ProtocolBridge bridge(dir / "settings.json");
  auto window = std::make_shared<qiro::test::FakeWindow>();
  window->answer_file_dialogs_with(std::vector<std::string>{chosen});
  bridge.set_window(window);
  const Json result = bridge.select_local_firmware_file();
  EXPECT_EQ(
      result,
      Json({{"success", true}, {"file_path", chosen}, {"file_name", name}, {"file_size", 100}}));
}

}  // namespace
}  // namespace qiro::app
