/*
 * Sends raw HTTP over plain loopback sockets and picks the answers apart by hand, so a test
 * controls each byte of a request. A one-shot exchange reads until the receive stops yielding data
 * and then splits head from body, while PageClient builds the page's headers and its posted calls
 * on top of that exchange. EventStream keeps its socket open and moves bytes through two buffers:
 * undecoded input, then event text freed of chunk framing, from which events are taken one by one.
 */
#include "integration/support/http_client.hpp"

namespace qiro::test {

using net::RecvStatus;
using net::Socket;
using Json = nlohmann::ordered_json;

std::string HttpResponse::header(const std::string& name) const {
  // The leading line break anchors the name at the start of a line, so "Length" does not match
  // inside "Content-Length". The match is case-sensitive.
  const std::string key = "\r\n" + name + ": ";
  auto pos = head.find(key);
  if (pos == std::string::npos) return {};
  pos += key.size();
  return head.substr(pos, head.find("\r\n", pos) - pos);
}

HttpResponse exchange(int port, const std::string& request) {
  Socket s = Socket::tcp();
  s.connect("127.0.0.1", static_cast<std::uint16_t>(port), 2.0);
  s.set_timeouts(5.0);
  s.send_all(request);
  std::string data;
  for (;;) {
    auto r = s.recv(65536);
    if (r.status != RecvStatus::Data) break;
    data += r.data;
  }
  HttpResponse res;
  const auto end = data.find("\r\n\r\n");
  // The head keeps the line break of its last header (end + 2), which header() needs to find where
  // that value stops.
  res.head = data.substr(0, end == std::string::npos ? data.size() : end + 2);
  res.body = end == std::string::npos ? std::string() : data.substr(end + 4);
  if (data.rfind("HTTP/1.1 ", 0) == 0) res.status = std::stoi(data.substr(9, 3));
  return res;
}

PageClient::PageClient(const std::string& url)
    : port(std::stoi(url.substr(url.rfind(':') + 1))),
      host("127.0.0.1:" + std::to_string(port)),
      token(url.substr(url.find("#token=") + 7)) {}

std::string PageClient::headers() const {
  return "Host: " + host + "\r\nX-Qiro-Token: " + token + "\r\n";
}

HttpResponse PageClient::call(const Json& request) const {
  const std::string body = request.dump();
  return test::exchange(port, "POST /rpc HTTP/1.1\r\n" + headers() + "Origin: http://" + host +
                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

EventStream::EventStream(int port, const std::string& headers) : socket_(Socket::tcp()) {
  socket_.connect("127.0.0.1", static_cast<std::uint16_t>(port), 2.0);
  // The short timeout hands control back to read_until about every 0.1 s, so it can check its
  // deadline on a silent stream.
  socket_.set_timeouts(0.1);
  socket_.send_all("GET /events HTTP/1.1\r\n" + headers + "\r\n");
}

int EventStream::status() {
  read_until([&] { return status_ != 0; }, std::chrono::seconds(3));
  return status_;
}

std::optional<Json> EventStream::next(const std::string& event, std::chrono::milliseconds limit) {
  std::optional<Json> found;
  read_until(
      [&] {
        for (;;) {
          const auto end = events_.find("\n\n");
          if (end == std::string::npos) return false;
          const std::string block = events_.substr(0, end + 1);
          // The block leaves the buffer before its type is compared, so skipped events are gone
          // for later calls too.
          events_.erase(0, end + 2);
          std::string type, data;
          std::size_t pos = 0;
          while (pos < block.size()) {
            const auto nl = block.find('\n', pos);
            const std::string line = block.substr(pos, nl - pos);
            if (line.rfind("event: ", 0) == 0) type = line.substr(7);
            if (line.rfind("data: ", 0) == 0) data = line.substr(6);
            pos = nl + 1;
          }
          if (!data.empty() && type == event) {
            found = Json::parse(data);
            return true;
          }
        }
      },
      limit);
  return found;
}

// Reads until done() holds, taking the status line, headers and chunk framing apart.
template <class Pred>
bool EventStream::read_until(Pred done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (ended_ || std::chrono::steady_clock::now() > deadline) return false;
    auto r = socket_.recv(65536);
    if (r.status == RecvStatus::EndOfStream) ended_ = true;
    if (r.status != RecvStatus::Data) continue;
    raw_ += r.data;
    if (status_ == 0) {
      const auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      status_ = std::stoi(raw_.substr(9, 3));
      raw_.erase(0, end + 4);
    }
    for (;;) {
      const auto line = raw_.find("\r\n");
      if (line == std::string::npos) break;
      const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      // A chunk "5\r\nhello\r\n" needs 1 + 2 + 5 + 2 = 10 bytes; until they are all here it stays
      // in raw_.
      if (raw_.size() < line + 2 + size + 2) break;
      events_ += raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }
  return true;
}

}  // namespace qiro::test
