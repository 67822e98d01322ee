// Paths travel as UTF-8 between the page and the bridge: a firmware file whose name lies
// outside the system's ANSI code page (on Windows) is still found, measured and named.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol_bridge/protocol_bridge.hpp"
#include "unit/support/temp_dir.hpp"
#include "window/utf8_path.hpp"
#include "window/window.hpp"

namespace qiro::app {
namespace {

// A window whose file dialog answers with one chosen path.
class ChoosingWindow : public Window {
 public:
  explicit ChoosingWindow(std::string chosen) : _chosen(std::move(chosen)) {}
  void evaluate_js(const std::string&) override {}
  void add_closed_handler(std::function<void()>) override {}
  void add_loaded_handler(std::function<void()>) override {}
  std::optional<std::vector<std::string>> create_file_dialog(
      const std::vector<std::string>&) override {
    return std::vector<std::string>{_chosen};
  }
  int run(bool) override { return 0; }

 private:
  std::string _chosen;
};

TEST(Utf8Paths, AFirmwareFileNamedOutsideAsciiIsFoundAndNamed) {
  qiro::test::TempDir dir;
  const std::string name = "J\u00fcrgen-\u65e5\u672c.gbl";
  const auto file = dir.path() / path_from_utf8(name);
  qiro::test::write_bytes(file, std::string(100, 'x'));
  const std::string chosen = utf8_from_path(file);

  ProtocolBridge bridge(dir / "settings.json");
  bridge.set_window(std::make_shared<ChoosingWindow>(chosen));
  const Json result = bridge.select_local_firmware_file();
  EXPECT_EQ(
      result,
      Json({{"success", true}, {"file_path", chosen}, {"file_name", name}, {"file_size", 100}}));
}

}  // namespace
}  // namespace qiro::app
