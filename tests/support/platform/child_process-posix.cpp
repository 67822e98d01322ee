// POSIX children: posix_spawnp with pipes, poll for reads with a time limit, SIGTERM/SIGKILL.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/child_process.hpp"

// The process's environment table, ended by a null pointer; POSIX leaves declaring it to the
// program.
extern char** environ;

namespace qiro::test {

// The descriptors are the parent's pipe ends, -1 when not piped or already closed. The status
// means something only once reaped is true.
struct ChildProcess::Impl {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  bool reaped = false;
  int status = -1;

  bool try_reap(int options) {
    // A child can be collected only once, and its id may be reused afterwards, so later calls
    // answer from the stored result.
    if (reaped) return true;
    int raw = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &raw, options)) < 0 && errno == EINTR) {
    }
    // With WNOHANG, waitpid returns 0 while the child is still running.
    if (done != pid) return false;
    reaped = true;
    // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
  }
};

ChildProcess::ChildProcess(const ChildOptions& options) : impl_(std::make_unique<Impl>()) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : options.env) {
      // The "=" check keeps a change to "PATH" from also dropping an entry such as "PATH_X=1".
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
          entry[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  // Pointers are taken only once env_text is complete, since a growing vector would move its
  // strings. Both text vectors must outlive the spawn call.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = options.argv;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // Close-on-exec keeps the original descriptors out of the child; the dup2 copies below do not
  // inherit the flag. A child holding the write end of its own input would never see that input
  // end.
  if ((options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
      (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0)) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (options.stderr_to_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  }
  // File actions run in the order added, so a stderr file wins over stderr_to_stdout when both are
  // set.
  if (options.stderr_file) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // The error code is the return value, not errno.
  const int rc = ::posix_spawnp(&impl_->pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here in the parent. While the parent held out[1], reads would
  // never report the end of output.
  if (in[0] >= 0) ::close(in[0]);
  if (out[1] >= 0) ::close(out[1]);
  impl_->in = in[1];
  impl_->out = out[0];
  // The destructor does not run when the constructor throws, so the parent's ends must be closed
  // here.
  if (rc != 0) {
    if (impl_->in >= 0) ::close(impl_->in);
    if (impl_->out >= 0) ::close(impl_->out);
    impl_->in = impl_->out = -1;
    impl_->pid = -1;
    throw std::runtime_error("cannot start " + options.argv.at(0) + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  close_stdin();
  // Reaping is tried first so that no signal goes to an id already given up. After SIGKILL the
  // blocking reap collects the child and leaves no zombie.
  if (impl_->pid > 0 && !impl_->try_reap(WNOHANG)) {
    ::kill(impl_->pid, SIGKILL);
    impl_->try_reap(0);
  }
  if (impl_->out >= 0) ::close(impl_->out);
}

bool ChildProcess::write_stdin(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(impl_->in, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may accept only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_stdin() {
  if (impl_->in >= 0) ::close(impl_->in);
  // The reset makes a repeated call do nothing and keeps a reused descriptor number from being
  // closed.
  impl_->in = -1;
}

std::optional<std::string> ChildProcess::read_pipe(std::chrono::milliseconds limit) {
  if (impl_->out < 0) return std::string();
  pollfd p{impl_->out, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  // poll also reports a hang-up as ready, without being asked; the read then returns 0 and yields
  // the empty text that marks the end.
  if (ready <= 0) return std::nullopt;
  char buf[8192];
  ssize_t n = 0;
  while ((n = ::read(impl_->out, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (impl_->pid <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Checks every 5 ms, as waitpid has no time limit. The first check precedes the deadline test,
  // so a zero limit still reports a child that has ended.
  while (!impl_->try_reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return impl_->status;
}

bool ChildProcess::running() {
  return impl_->pid > 0 && !impl_->try_reap(WNOHANG);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  // running() also reaps a child that has ended, so the signals below go only to one not yet
  // collected.
  if (!running()) return;
  ::kill(impl_->pid, SIGTERM);
  if (!wait_exit(grace)) {
    ::kill(impl_->pid, SIGKILL);
    impl_->try_reap(0);
  }
}

long ChildProcess::pid() const {
  return impl_->pid;
}

bool process_exists(long pid) {
  // Signal 0 only tests for existence, and an error such as EPERM still means the process is
  // there. Zero and negative ids would address process groups, so they are ruled out first.
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

long current_process_id() {
  return static_cast<long>(::getpid());
}

}  // namespace qiro::test
