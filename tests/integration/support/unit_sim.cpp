#include "unit_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qiro::test {
namespace {

using Clock = std::chrono::steady_clock;

// "<ip>:<port>" after "key=" in the READY line; port 0 when the value is not an endpoint.
bool endpoint_after(const std::string& line, const std::string& key, std::string& ip,
                    std::uint16_t& port) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return false;
  const auto start = at + key.size() + 2;
  const auto end = line.find(' ', start);
  const std::string value = line.substr(start, end == std::string::npos ? end : end - start);
  const auto colon = value.rfind(':');
  if (colon == std::string::npos) {
    ip.clear();
    port = 0;
    return true;
  }
  ip = value.substr(0, colon);
  port = static_cast<std::uint16_t>(std::strtoul(value.c_str() + colon + 1, nullptr, 10));
  return true;
}

}  // namespace

std::string UnitSim::binary_path() {
  if (const char* env = std::getenv("QIRO_UNIT_SIM"); env && *env) return env;
#ifdef QIRO_UNIT_SIM_DEFAULT
  return QIRO_UNIT_SIM_DEFAULT;
#else
  return {};
#endif
}

UnitSim::UnitSim(std::vector<std::string> args, std::string netns,
                 std::chrono::milliseconds ready_timeout) {
  const std::string binary = binary_path();
  if (binary.empty() || access(binary.c_str(), X_OK) != 0) {
    throw std::runtime_error("qiro-unit-sim not found (set QIRO_UNIT_SIM): '" + binary + "'");
  }
  std::vector<std::string> argv_text;
  if (!netns.empty()) argv_text = {"ip", "netns", "exec", netns};
  argv_text.push_back(binary);
  argv_text.insert(argv_text.end(),
                   {"--exit-on-stdout-close", "--mgmt-port", "0", "--disc-port", "0"});
  if (netns.empty()) argv_text.insert(argv_text.end(), {"--bind", "127.0.0.1"});
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  stdout_fd_ = fds[0];
  if (rc != 0) {
    pid_ = -1;
    close(stdout_fd_);
    stdout_fd_ = -1;
    throw std::runtime_error("cannot start " + argv_text[0] + ": " + std::strerror(rc));
  }
  try {
    wait_ready(ready_timeout);
  } catch (...) {
    stop();
    throw;
  }
}

UnitSim::~UnitSim() {
  stop();
}

void UnitSim::wait_ready(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw std::runtime_error("qiro-unit-sim printed no READY line in time");
    pollfd p{stdout_fd_, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[256];
    const ssize_t got = read(stdout_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      throw std::runtime_error("qiro-unit-sim ended before READY (exit status " +
                               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    }
    text.append(buf, static_cast<std::size_t>(got));
  }
  ready_line_ = text.substr(0, text.find('\n'));
  std::string disc_ip;
  if (ready_line_.rfind("READY ", 0) != 0 ||
      !endpoint_after(ready_line_, "mgmt", host_, mgmt_port_) || mgmt_port_ == 0 ||
      !endpoint_after(ready_line_, "disc", disc_ip, disc_port_)) {
    throw std::runtime_error("unexpected first line from qiro-unit-sim: '" + ready_line_ + "'");
  }
  if (host_ == "0.0.0.0") host_ = "127.0.0.1";
}

bool UnitSim::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void UnitSim::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

}  // namespace qiro::test
