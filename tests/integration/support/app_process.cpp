/*
 * Starts the headless program as a child process and exchanges JSON messages with it, one per
 * line. Requests go out through send_line, and answers come back through read_line, which turns a
 * deadline into the time left. Messages that arrive while a call waits for its answer collect in
 * _kept, which receive and receive_matching search before they read the pipe. Standard error goes
 * to a file, so it can be quoted when an answer fails to come.
 */
#include "integration/support/app_process.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qiro::test {

namespace {

// QIRO_RPC_PROGRAM=qiro runs the headless mode as `qiro rpc` (QIRO_CLI_BIN) instead of
// `qiro-config --rpc`: the same suites check both programs.
bool runs_the_command_line() {
  const char* program = std::getenv("QIRO_RPC_PROGRAM");
  return program && std::string(program) == "qiro";
}

}  // namespace

std::string AppProcess::binary_path() {
  const char* path = std::getenv(runs_the_command_line() ? "QIRO_CLI_BIN" : "QIRO_CONFIG_BIN");
  // An unset variable becomes an empty path, which the constructor rejects before it starts
  // anything.
  return path ? path : "";
}

const char* AppProcess::settings_folder_variable() {
#ifdef _WIN32
  return "APPDATA";
#else
  return "XDG_CONFIG_HOME";
#endif
}

AppProcess::AppProcess(const std::filesystem::path& config_home, std::vector<std::string> args,
                       std::string netns) {
  const std::string binary = binary_path();
  if (binary.empty()) throw std::runtime_error("the headless program's path is not set");

  ChildOptions options;
  if (!netns.empty()) options.argv = {"ip", "netns", "exec", netns};
  options.argv.push_back(binary);
  options.argv.push_back(runs_the_command_line() ? "rpc" : "--rpc");
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.env.emplace_back(settings_folder_variable(), config_home.string());
  _stderr_path = config_home / ("app-stderr-" + std::to_string(current_process_id()) + ".log");
  options.stderr_file = _stderr_path;
  _process = std::make_unique<ChildProcess>(options);
}

AppProcess::~AppProcess() {
  close_input();
  // With its input closed, the app has two seconds to end by itself before it is stopped without
  // further grace.
  if (!wait_exit(std::chrono::seconds(2))) _process->stop(std::chrono::milliseconds(0));
}

void AppProcess::send_line(const std::string& line) {
  if (!_process->write_stdin(line + "\n")) throw std::runtime_error("writing to the app failed");
}

void AppProcess::close_input() {
  _process->close_stdin();
}

std::optional<std::string> AppProcess::read_line(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A deadline already past gives a limit of 0, not a negative one.
  return _process->read_line(std::max(left, std::chrono::milliseconds(0)));
}

std::optional<AppProcess::Json> AppProcess::receive(std::chrono::milliseconds limit) {
  // Kept messages come out first, oldest first, and without using the limit.
  if (!_kept.empty()) {
    Json first = _kept.front();
    _kept.erase(_kept.begin());
    return first;
  }
  auto line = read_line(std::chrono::steady_clock::now() + limit);
  if (!line) return std::nullopt;
  return Json::parse(*line);
}

AppProcess::Json AppProcess::call(const Json& id, const std::string& method, const Json& params,
                                  std::chrono::milliseconds limit) {
  Json msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Null params leave the member out of the request instead of sending a null.
  if (!params.is_null()) msg["params"] = params;
  send(msg);
  // A message with a method is a request from the app, even if its id is equal: for id 1, one with
  // id 1 and a method is kept, while one with id 1 and a result is returned. An error response
  // matches too, so the caller has to look at it.
  auto answer = receive_matching(
      [&](const Json& m) { return m.contains("id") && m["id"] == id && !m.contains("method"); },
      limit);
  if (!answer)
    throw std::runtime_error("no answer to " + method + "; app stderr:\n" + stderr_text());
  return *answer;
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
  return _process->wait_exit(limit);
}

std::string AppProcess::stderr_text() const {
  std::ifstream in(_stderr_path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qiro::test
