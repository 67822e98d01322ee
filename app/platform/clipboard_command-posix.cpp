#include "clipboard_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <poll.h>

#include "platform/spawn.hpp"

namespace qiro::app {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string seconds_text(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, limit.count() % 100 == 0 ? "%.1f" : "%.3f",
                static_cast<double>(limit.count()) / 1000.0);
  return text;
}

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// Sends everything to the command's stdin unless the deadline passes first. A command that
// stops reading early is not an error here; its exit status tells.
bool send_input(int fd, std::string_view input, std::chrono::steady_clock::time_point deadline) {
  while (!input.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLOUT, 0};
    int n = ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
#ifdef MSG_NOSIGNAL
    ssize_t sent = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
#else
    ssize_t sent = ::send(fd, input.data(), input.size(), MSG_DONTWAIT);
#endif
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return true;  // the command closed its input
    }
    input.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Created close-on-exec in one step where the system can, so that no command started by
// another thread at the same moment inherits the pair.
#ifdef SOCK_CLOEXEC
constexpr int SOCKET_CLOEXEC_FLAG = SOCK_CLOEXEC;
#else
constexpr int SOCKET_CLOEXEC_FLAG = 0;
#endif

}  // namespace

std::optional<std::string> run_command_with_input(const std::vector<std::string>& argv,
                                                  std::string_view input,
                                                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string name = command_text(argv);
  if (argv.empty()) return "Cannot start an empty command";

  // A socket pair instead of a pipe: writing to a command that has exited then fails with
  // EPIPE instead of raising SIGPIPE in this process.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCKET_CLOEXEC_FLAG, 0, pair) != 0) {
    return "Cannot start '" + name + "': " + std::strerror(errno);
  }
  Fd ours(pair[0]);
  Fd theirs(pair[1]);
  // Where the flag is missing (macOS), set afterwards; a command started meanwhile on another
  // thread could inherit the pair and keep this command's input open.
  ::fcntl(ours.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(theirs.get(), F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(ours.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
  // Standard output may be the application's own channel (the RPC mode), so the command
  // writes nowhere; its error output goes where the application's log goes.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int spawn_error = spawn_program(&pid, args[0], &actions, args.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) return "Cannot start '" + name + "': " + std::strerror(spawn_error);
  theirs.reset();

  bool in_time = send_input(ours.get(), input, deadline);
  ours.reset();

  int status = 0;
  while (in_time) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR)
      return "Cannot wait for '" + name + "': " + std::strerror(errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      in_time = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!in_time) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return "Command '" + name + "' timed out after " + seconds_text(limit) + " seconds";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFSIGNALED(status)) {
    return "Command '" + name + "' died with signal " + std::to_string(WTERMSIG(status));
  }
  return "Command '" + name + "' returned non-zero exit status " +
         std::to_string(WEXITSTATUS(status));
}

}  // namespace qiro::app
