#include "integration/support/app_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qiro::test {

std::string AppProcess::binary_path() {
  const char* path = std::getenv("QIRO_CONFIG_BIN");
  return path ? path : "";
}

AppProcess::AppProcess(const std::filesystem::path& config_home, std::vector<std::string> args,
                       std::string netns) {
  const std::string binary = binary_path();
  if (binary.empty()) throw std::runtime_error("QIRO_CONFIG_BIN is not set");

  std::vector<std::string> argv_text;
  if (!netns.empty()) argv_text = {"ip", "netns", "exec", netns};
  argv_text.push_back(binary);
  argv_text.push_back("--rpc");
  for (auto& a : args) argv_text.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("XDG_CONFIG_HOME=" + config_home.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  _stderr_path = config_home / ("app-stderr-" + std::to_string(::getpid()) + ".log");
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, _stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = ::posix_spawnp(&_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  _stdin = in[1];
  _stdout = out[0];
  if (rc != 0) {
    ::close(_stdin);
    ::close(_stdout);
    _pid = -1;
    throw std::runtime_error("cannot start " + binary);
  }
}

AppProcess::~AppProcess() {
  close_input();
  if (_pid > 0 && !_reaped) {
    if (!wait_exit(std::chrono::seconds(2))) {
      ::kill(_pid, SIGKILL);
      int status = 0;
      ::waitpid(_pid, &status, 0);
    }
  }
  if (_stdout >= 0) ::close(_stdout);
}

void AppProcess::send_line(const std::string& line) {
  std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(_stdin, data.data() + done, data.size() - done);
    if (n <= 0) throw std::runtime_error("writing to the app failed");
    done += static_cast<std::size_t>(n);
  }
}

void AppProcess::close_input() {
  if (_stdin >= 0) ::close(_stdin);
  _stdin = -1;
}

std::optional<std::string> AppProcess::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto nl = _pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = _pending.substr(0, nl);
      _pending.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{_stdout, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char buf[8192];
    ssize_t n = ::read(_stdout, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    _pending.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<AppProcess::Json> AppProcess::receive(std::chrono::milliseconds limit) {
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
  if (!params.is_null()) msg["params"] = params;
  send(msg);
  auto answer = receive_matching(
      [&](const Json& m) { return m.contains("id") && m["id"] == id && !m.contains("method"); },
      limit);
  if (!answer)
    throw std::runtime_error("no answer to " + method + "; app stderr:\n" + stderr_text());
  return *answer;
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
  if (_reaped || _pid <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(_pid, &status, WNOHANG);
    if (done == _pid) {
      _reaped = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string AppProcess::stderr_text() const {
  std::ifstream in(_stderr_path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qiro::test
