// Windows: there are no network namespaces; every namespace test skips with the reason.
#include <stdexcept>

#include "integration/support/netns.hpp"

namespace qiro::test {

namespace {
constexpr const char* REASON = "network namespaces exist only on Linux";
}

std::optional<std::string> netns_unavailable_reason() {
  return REASON;
}

// Throws before any object exists, so a test must ask netns_unavailable_reason() first and skip.
NetnsNetwork::NetnsNetwork(std::string subnet) : subnet_(std::move(subnet)) {
  throw std::runtime_error(REASON);
}

NetnsNetwork::~NetnsNetwork() = default;

// Defined so that tests shared with Linux still link; with the constructor throwing, there is no
// network to call it on.
const NetnsNetwork::Node& NetnsNetwork::add_node() {
  throw std::runtime_error(REASON);
}

const NetnsNetwork::Node& NetnsNetwork::attach(const std::string&, const std::string&) {
  throw std::runtime_error(REASON);
}

// Throws the same reason, which run_in_netns passes on to its caller.
NetnsThreadScope::NetnsThreadScope(const std::string&) {
  throw std::runtime_error(REASON);
}

NetnsThreadScope::~NetnsThreadScope() = default;

}  // namespace qiro::test
