#include "cli/session.hpp"

#include <system_error>

#include "platform/private_dir.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"

namespace qiro::cli {

namespace fs = std::filesystem;

namespace {

// The settings a --no-save run starts from: a copy of the real file, when there is one.
fs::path private_copy_of(const fs::path& settings, const fs::path& folder) {
  const fs::path copy = folder / "settings.json";
  std::error_code missing;
  if (fs::is_regular_file(settings, missing)) {
    fs::copy_file(settings, copy);
  }
  return copy;
}

}  // namespace

Session::Session(const SessionOptions& options) {
  _settings_path = options.settings_path.value_or(qiro::app::default_settings_path());
  if (options.no_save) {
    _private_dir = qiro::app::make_private_temp_dir("qiro-cli-");
    _remove_copy_at_abrupt_end.emplace(
        Interruption::instance().before_abrupt_end([folder = _private_dir] {
          std::error_code ignored;
          fs::remove_all(folder, ignored);
        }));
    _settings_path = private_copy_of(_settings_path, _private_dir);
  }
  _window = std::make_shared<CliWindow>();
  _bridge = std::make_unique<qiro::app::ProtocolBridge>(_settings_path);
  _bridge->set_window(_window);
}

Session::~Session() {
  _window->close();
  try {
    _bridge->disconnect_bridge();
  } catch (...) {
    // Leaving goes on: the bridge's destruction closes what is left.
  }
  _bridge.reset();
  if (!_private_dir.empty()) {
    std::error_code ignored;
    fs::remove_all(_private_dir, ignored);
  }
}

Json Session::call(const std::string& operation, const Json& params) {
  return qiro::app::OperationTable::instance().call(*_bridge, operation, params);
}

Json Session::run(const std::string& operation, const Json& params) {
  Json result = call(operation, params);
  if (result.is_object() && result.value("success", true) == false) {
    throw OperationFailed(result.value("error", operation + " failed"));
  }
  return result;
}

Json Session::connect(const HostAddress& host) {
  return run("connect_bridge", Json::array({host.ip, host.port}));
}

}  // namespace qiro::cli
