/*
 * Checks the access token, tells which requests must carry it, and builds the address that hands
 * it over.
 */
#include "window/browser_access.hpp"

namespace qiro::app {

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A differing bit stays set in diff, whatever the later bytes hold.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool needs_token(const std::string& method, const std::string& path) {
  return method != "GET" || path == "/events";
}

std::string page_address(const std::string& host, int port, const std::string& token) {
  return "http://" + host + ":" + std::to_string(port) + "/#token=" + token;
}

}  // namespace qiro::app
