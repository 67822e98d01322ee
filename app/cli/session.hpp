// Session: the bridge that one `qiro` command works through, with the settings file of the
// window (or the one given), and the view-less window that receives its notifications. With
// --no-save the bridge works on a private copy of the settings, so the real file is never
// written. Operations go through the same operation table as every other front end.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/cli_window.hpp"
#include "cli/host_address.hpp"
#include "cli/interruption.hpp"

namespace qiro::app {
class ProtocolBridge;
}

namespace qiro::cli {

using Json = nlohmann::ordered_json;

// An operation answered with a failure: what() is the bridge's error text, verbatim.
class OperationFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SessionOptions {
  std::optional<std::filesystem::path> settings_path;  // nothing: the window's default
  bool no_save = false;
};

class Session {
 public:
  // Throws std::system_error when the private copy cannot be made.
  explicit Session(const SessionOptions& options);
  // Closes the window, ends the connection and the bridge's workers, removes the copy.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs an operation by name with its arguments (array or object) and returns its value.
  Json call(const std::string& operation, const Json& params = Json::array());
  // As call, for operations of the result convention: throws OperationFailed with the
  // error text when "success" is false.
  Json run(const std::string& operation, const Json& params = Json::array());
  // Connects to the unit (connect_bridge): its result, or OperationFailed.
  Json connect(const HostAddress& host);

  qiro::app::ProtocolBridge& bridge() { return *_bridge; }
  CliWindow& window() { return *_window; }
  // The settings file the bridge reads and writes (the private copy with --no-save).
  const std::filesystem::path& settings_path() const { return _settings_path; }

 private:
  std::filesystem::path _private_dir;  // empty unless --no-save
  // Removes the private copy also when Ctrl+C ends the process at once.
  std::optional<Interruption::CancelStep> _remove_copy_at_abrupt_end;
  std::filesystem::path _settings_path;
  std::shared_ptr<CliWindow> _window;
  std::unique_ptr<qiro::app::ProtocolBridge> _bridge;
};

}  // namespace qiro::cli
