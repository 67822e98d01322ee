// Test fixture that runs the real `qiro-config --rpc` (path from QIRO_CONFIG_BIN; with
// QIRO_RPC_PROGRAM=qiro, `qiro rpc` from QIRO_CLI_BIN) over
// pipes, optionally inside a network namespace, with its settings folder (XDG_CONFIG_HOME, or
// APPDATA on Windows) in a temporary directory. Sends JSON-RPC lines, reads the app's lines with a
// time limit, and kills and reaps the process on every path.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

namespace qiro::test {

class AppProcess {
 public:
  using Json = nlohmann::ordered_json;

  // Starts `qiro-config --rpc` with its settings folder in config_home and the extra arguments;
  // with netns set it runs as `ip netns exec <netns> qiro-config ...`. Standard error goes
  // to a file (stderr_text()). Throws std::runtime_error when the binary cannot be started.
  explicit AppProcess(const std::filesystem::path& config_home, std::vector<std::string> args = {},
                      std::string netns = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  void send_line(const std::string& line);
  void send(const Json& msg) { send_line(msg.dump()); }
  // Sends a request with this id and returns the response with the same id; messages of
  // other ids and notifications that arrive meanwhile are kept for receive().
  Json call(const Json& id, const std::string& method, const Json& params = Json(),
            std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The next line from the app as it came, without its "\n"; nothing when none arrives within
  // `limit` or the output has ended.
  std::optional<std::string> receive_line(std::chrono::milliseconds limit) {
    return read_line(std::chrono::steady_clock::now() + limit);
  }
  // The next line from the app, parsed; nothing when none arrives within `limit` or the
  // output has ended.
  std::optional<Json> receive(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next kept or arriving message that satisfies `match`, within `limit`.
  template <class Match>
  std::optional<Json> receive_matching(Match match, std::chrono::milliseconds limit);

  // Closes the app's standard input.
  void close_input();
  // Waits for the process to end; its exit status, or nothing after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  long pid() const { return _process->pid(); }
  std::string stderr_text() const;

  static std::string binary_path();
  // The environment variable that chooses the settings folder on this platform.
  static const char* settings_folder_variable();

 private:
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<ChildProcess> _process;
  std::filesystem::path _stderr_path;
  std::vector<Json> _kept;
};

template <class Match>
std::optional<AppProcess::Json> AppProcess::receive_matching(Match match,
                                                             std::chrono::milliseconds limit) {
  for (auto it = _kept.begin(); it != _kept.end(); ++it) {
    if (match(*it)) {
      Json found = *it;
      _kept.erase(it);
      return found;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (auto line = read_line(deadline)) {
    Json msg = Json::parse(*line);
    if (match(msg)) return msg;
    _kept.push_back(std::move(msg));
  }
  return std::nullopt;
}

}  // namespace qiro::test
