// Private test networks built from Linux network namespaces: a bridge in a namespace of its
// own with one veth-attached namespace per node, so broadcasts never reach the host's LAN.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace qiro::test {

// Why namespace networks cannot be built on this host (not Linux, not root, no `ip`, no
// namespace support), or nothing when they can. Tests skip with this text.
std::optional<std::string> netns_unavailable_reason();

// A switched IPv4 segment: a Linux bridge living in its own namespace, and nodes, each a
// namespace whose "eth0" is a veth pair attached to that bridge with an address of the
// segment. Every namespace is removed again on destruction (also when building failed
// half way). Names carry the process id, so parallel tests never collide. Throws
// std::runtime_error with the command's output when a step fails.
class NetnsNetwork {
 public:
  struct Node {
    std::string ns;       // namespace name, for `ip netns exec` or NetnsThreadScope
    std::string address;  // e.g. "10.77.0.2"
  };

  // subnet is the first three parts of a /24 ("10.77.0"); nodes get .1, .2, ...
  explicit NetnsNetwork(std::string subnet = "10.77.0");
  ~NetnsNetwork();
  NetnsNetwork(const NetnsNetwork&) = delete;
  NetnsNetwork& operator=(const NetnsNetwork&) = delete;

  const Node& add_node();
  // Gives a namespace that another network made (a router between two segments) a second
  // interface, `ifname`, on this segment, with the next address. The namespace stays the
  // other network's to remove; the veth pair goes with either side.
  const Node& attach(const std::string& ns, const std::string& ifname);

  const std::string& switch_namespace() const { return switch_ns_; }
  const std::vector<Node>& nodes() const { return nodes_; }
  std::string broadcast_address() const { return subnet_ + ".255"; }
  static constexpr int PREFIX_LENGTH = 24;

 private:
  void run(const std::vector<std::string>& argv);
  void remove_all() noexcept;

  std::string subnet_;
  std::string tag_;
  std::string switch_ns_;
  std::vector<Node> nodes_;
  std::vector<std::string> created_;  // namespaces to delete, in creation order
};

// Moves the calling thread into a named network namespace until destruction. Sockets the
// thread creates meanwhile belong to that namespace (and stay there).
class NetnsThreadScope {
 public:
  explicit NetnsThreadScope(const std::string& ns);
  ~NetnsThreadScope();
  NetnsThreadScope(const NetnsThreadScope&) = delete;
  NetnsThreadScope& operator=(const NetnsThreadScope&) = delete;

 private:
  int original_ = -1;
};

// Runs fn on a thread of its own inside namespace ns and returns its result; an exception
// thrown by fn (or by entering the namespace) comes back to the caller.
template <class F>
auto run_in_netns(const std::string& ns, F&& fn) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
  std::thread worker([&] {
    try {
      NetnsThreadScope scope(ns);
      if constexpr (std::is_void_v<Result>) {
        fn();
        result.emplace(true);
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace qiro::test
