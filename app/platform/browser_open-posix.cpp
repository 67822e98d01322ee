#include "browser_open.hpp"

#include <sys/wait.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/spawn.hpp"

namespace qiro::app {
namespace {

#ifdef __APPLE__
constexpr const char* LAUNCHER = "open";
#else
constexpr const char* LAUNCHER = "xdg-open";
#endif

}  // namespace

std::optional<std::string> open_in_browser(const std::string& url) {
  std::string launcher = LAUNCHER;
  std::string address = url;
  std::vector<char*> argv{launcher.data(), address.data(), nullptr};
  pid_t pid = -1;
  const int rc = spawn_program(&pid, launcher.c_str(), nullptr, argv.data());
  if (rc != 0) return launcher + ": " + std::strerror(rc);
  // Some launchers stay in the foreground with the browser they started, so the child is
  // reaped on a thread of its own that touches nothing else.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

}  // namespace qiro::app
