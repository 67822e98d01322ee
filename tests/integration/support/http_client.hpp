// A raw HTTP client for tests of the browser window: one exchange of request text as given
// (so that malformed or hostile requests can be sent), and an event stream read as it comes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qiro/socket.hpp"

namespace qiro::test {

struct HttpResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;  // as received

  std::string header(const std::string& name) const;
};

// Sends the request text to 127.0.0.1:port and reads the answer up to the server's close.
HttpResponse exchange(int port, const std::string& request);

// The page's side of a browser window, from the window's URL ("http://127.0.0.1:PORT/#token=…"):
// the headers the page sends (Host and the token) and its JSON-RPC calls as it posts them.
struct PageClient {
  explicit PageClient(const std::string& url);

  int port = 0;
  std::string host;   // 127.0.0.1:PORT
  std::string token;  // the URL's token

  std::string headers() const;
  // POST /rpc of the call with the page's headers and Origin.
  HttpResponse call(const nlohmann::ordered_json& request) const;
};

// An open GET /events stream that reads its events as they come.
class EventStream {
 public:
  EventStream(int port, const std::string& headers);
  // The response status, once the head has arrived (0 when none came).
  int status();
  // The data of the next event of the given type ("" for plain events), skipping others.
  std::optional<nlohmann::ordered_json> next(
      const std::string& event = "", std::chrono::milliseconds limit = std::chrono::seconds(3));
  void close() { socket_.close(); }

 private:
  template <class Pred>
  bool read_until(Pred done, std::chrono::milliseconds limit);

  net::Socket socket_;
  int status_ = 0;
  std::string raw_;
  std::string events_;
  bool ended_ = false;
};

}  // namespace qiro::test
