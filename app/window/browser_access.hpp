// Who may reach what in the browser window, and how the user's browser is given the access
// token without it passing through a cookie.
#pragma once

#include <string>

namespace qiro::app {

// The request header that carries the token on every call, event stream and upload. A header
// is sent only by the page's own scripts, never by the browser on its own to another server,
// as a cookie would be (cookies are not kept apart by port).
inline constexpr const char* TOKEN_HEADER = "X-Qiro-Token";

// Compares without an early exit, so the time taken tells nothing about the token.
bool same_secret(const std::string& a, const std::string& b);

// Whether a request needs the token: everything but reading the page's files, which are the
// same for every user and hold no secret.
bool needs_token(const std::string& method, const std::string& path);

// The address a user opens: the token travels in the fragment, which browsers never send to
// any server; the page moves it into the tab's session storage.
std::string page_address(const std::string& host, int port, const std::string& token);

}  // namespace qiro::app
