// Linux: namespace networks through the `ip` command, and thread namespace switching via
// setns.
#include "integration/support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace qiro::test {

std::optional<std::string> netns_unavailable_reason() {
  if (::geteuid() != 0) return "namespace networks need root (run the suite as root)";
  // The orphan sweep leaves a name like "qiro-probe-4711" alone: the part after "qiro-" is
  // "probe", which does not parse as a process id.
  const std::string probe = "qiro-probe-" + std::to_string(::getpid());
  CommandResult added = run_command({"ip", "netns", "add", probe});
  if (added.status != 0) return "cannot create a network namespace: " + added.output;
  run_command({"ip", "netns", "del", probe});
  return std::nullopt;
}

namespace {

// Namespaces of test processes that died without cleaning up (killed, or aborted by a
// sanitizer) would pile up: remove those whose owner process no longer exists.
void remove_orphaned_namespaces() {
  std::error_code ec;
  // With the error code given, a missing directory yields an empty iteration instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("qiro-")) continue;
    // In "qiro-4711-0-sw" the search from index 5 finds the dash at 9, and the four characters
    // between are the owner's id, 4711.
    const std::size_t end = name.find('-', 5);
    if (end == std::string::npos) continue;
    pid_t owner = 0;
    try {
      owner = static_cast<pid_t>(std::stol(name.substr(5, end - 5)));
    } catch (const std::exception&) {
      continue;
    }
    if (owner <= 0 || owner == ::getpid()) continue;
    // Signal 0 delivers nothing and only tests for the process. Just ESRCH counts as dead, since
    // EPERM would mean it exists under another user.
    if (::kill(owner, 0) != 0 && errno == ESRCH) run_command({"ip", "netns", "del", name});
  }
}

}  // namespace

NetnsNetwork::NetnsNetwork(std::string subnet) : subnet_(std::move(subnet)) {
  static std::once_flag swept;
  std::call_once(swept, remove_orphaned_namespaces);
  static std::atomic<int> counter{0};
  tag_ = "qiro-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  switch_ns_ = tag_ + "-sw";
  // A constructor that throws gets no destructor call, so whatever was made so far is removed
  // here.
  try {
    run({"ip", "netns", "add", switch_ns_});
    created_.push_back(switch_ns_);
    run({"ip", "-n", switch_ns_, "link", "set", "lo", "up"});
    run({"ip", "-n", switch_ns_, "link", "add", "br0", "type", "bridge"});
    run({"ip", "-n", switch_ns_, "link", "set", "br0", "up"});
  } catch (...) {
    remove_all();
    throw;
  }
}

NetnsNetwork::~NetnsNetwork() {
  remove_all();
}

const NetnsNetwork::Node& NetnsNetwork::add_node() {
  const std::string ns = tag_ + "-n" + std::to_string(nodes_.size());
  run({"ip", "netns", "add", ns});
  // Recorded right after the add succeeds and before the steps that may fail, so remove_all()
  // deletes this namespace in either case.
  created_.push_back(ns);
  run({"ip", "-n", ns, "link", "set", "lo", "up"});
  return attach(ns, "eth0");
}

const NetnsNetwork::Node& NetnsNetwork::attach(const std::string& ns, const std::string& ifname) {
  // Nodes and attached interfaces share one count: index 0 gives port p0 and address .1, index 1
  // gives p1 and .2.
  const std::size_t index = nodes_.size();
  Node node{ns, subnet_ + "." + std::to_string(index + 1)};
  const std::string port = "p" + std::to_string(index);
  run({"ip", "-n", switch_ns_, "link", "add", port, "type", "veth", "peer", "name", ifname,
       "netns", node.ns});
  run({"ip", "-n", switch_ns_, "link", "set", port, "master", "br0"});
  run({"ip", "-n", switch_ns_, "link", "set", port, "up"});
  run({"ip", "-n", node.ns, "addr", "add", node.address + "/" + std::to_string(PREFIX_LENGTH),
       "broadcast", "+", "dev", ifname});
  run({"ip", "-n", node.ns, "link", "set", ifname, "up"});
  nodes_.push_back(std::move(node));
  // The reference points into a vector, so a later add_node() or attach() may invalidate it; copy
  // the Node to keep it.
  return nodes_.back();
}

void NetnsNetwork::run(const std::vector<std::string>& argv) {
  CommandResult result = run_command(argv);
  if (result.status != 0) {
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
    throw std::runtime_error(line + " failed (" + std::to_string(result.status) +
                             "): " + result.output);
  }
}

void NetnsNetwork::remove_all() noexcept {
  // Deleting a namespace removes the veth ends inside it and with them their peers.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    try {
      // Uses run_command and not run(), so a failed delete does not keep the remaining namespaces
      // from being tried.
      run_command({"ip", "netns", "del", *it});
    } catch (...) {
    }
  }
  created_.clear();
}

NetnsThreadScope::NetnsThreadScope(const std::string& ns) {
  // The thread's own entry is opened, not the process's, because setns moves only the calling
  // thread.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) throw std::system_error(errno, std::system_category(), "open own netns");
  const std::string path = "/run/netns/" + ns;
  int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(original_);
    throw std::system_error(err, std::system_category(), "open " + path);
  }
  int rc = ::setns(target, CLONE_NEWNET);
  int err = errno;
  ::close(target);
  if (rc != 0) {
    ::close(original_);
    throw std::system_error(err, std::system_category(), "setns " + ns);
  }
}

// Has to run on the thread that built the scope, since setns acts on whichever thread calls it.
NetnsThreadScope::~NetnsThreadScope() {
  ::setns(original_, CLONE_NEWNET);
  ::close(original_);
}

}  // namespace qiro::test
