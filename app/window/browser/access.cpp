// The checks every request passes before any handler: the Host it names, its Origin and
// Sec-Fetch-Site, the token where one is needed, and the bounds of its body.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "window/browser/browser_access.hpp"
#include "window/browser/core.hpp"

namespace qiro::app {
namespace {

using browser::logger;
using browser::refuse;

bool is_ipv4_literal(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

}  // namespace

bool BrowserWindow::State::host_allowed(const std::string& host) const {
  std::string name = host;
  if (auto colon = name.rfind(':'); colon != std::string::npos) {
    const std::string port_text = name.substr(colon + 1);
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return false;
    }
    name = name.substr(0, colon);
  }
  // Only the address itself (or localhost for a loopback server): a DNS-rebinding page
  // reaches us under its own host name and is refused. The port is not compared, so a
  // tunnel or port forward on another port still works.
  const std::string& bound = browser.listen_address;
  if (name == bound) return true;
  if (is_loopback(bound) && name == "localhost") return true;
  return bound == "0.0.0.0" && is_ipv4_literal(name);
}

bool BrowserWindow::State::token_in(const httplib::Request& req) const {
  return req.has_header(TOKEN_HEADER) && same_secret(req.get_header_value(TOKEN_HEADER), token);
}

httplib::Server::HandlerResponse BrowserWindow::State::check_request(const httplib::Request& req,
                                                                     httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  const std::string host = req.get_header_value("Host");
  if (!host_allowed(host)) {
    logger()->debug("Refused {} {}: Host {}", req.method, req.path, host);
    refuse(res, 403, "Forbidden: unknown host");
    return R::Handled;
  }
  // A request from another page (another port on this host counts) is refused however it
  // was made: browsers name the origin of every cross-origin request and of every POST.
  const std::string origin = req.get_header_value("Origin");
  const bool same_origin = origin == "http://" + host;
  if ((req.method == "POST" || !origin.empty()) && !same_origin) {
    logger()->debug("Refused {} {}: Origin {}", req.method, req.path, origin);
    refuse(res, 403, "Forbidden: cross-origin request");
    return R::Handled;
  }
  const std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
  if (!fetch_site_allowed(fetch_site, req.get_header_value("Sec-Fetch-Mode"),
                          req.get_header_value("Sec-Fetch-Dest"), req.method, req.path)) {
    logger()->debug("Refused {} {}: Sec-Fetch-Site {}", req.method, req.path, fetch_site);
    refuse(res, 403, "Forbidden: cross-site request");
    return R::Handled;
  }

  // The page's files are public; what reaches the units needs the token, which only the
  // page's scripts send.
  if (needs_token(req.method, req.path) && !token_in(req)) {
    logger()->debug("Refused {} {}: no valid token", req.method, req.path);
    refuse(res, 403, "Forbidden: open the address printed by qiro-config");
    return R::Handled;
  }

  // Bodies are bounded before any of them is read; a body of unknown length is refused.
  if (req.has_header("Transfer-Encoding")) {
    refuse(res, 411, "Length Required");
    return R::Handled;
  }
  const bool has_length = req.has_header("Content-Length");
  if (req.method == "POST" && !has_length) {
    refuse(res, 411, "Length Required");
    return R::Handled;
  }
  if (has_length) {
    const std::string text = req.get_header_value("Content-Length");
    std::uint64_t length = 0;
    try {
      std::size_t used = 0;
      length = std::stoull(text, &used);
      if (used != text.size()) throw std::invalid_argument(text);
    } catch (const std::exception&) {
      refuse(res, 400, "Bad Request: Content-Length");
      return R::Handled;
    }
    const std::uint64_t limit =
        req.path == "/upload" ? browser.max_upload_bytes : browser.max_request_bytes;
    if (length > limit) {
      refuse(res, 413, "Payload Too Large");
      return R::Handled;
    }
  }
  return R::Unhandled;
}

}  // namespace qiro::app
