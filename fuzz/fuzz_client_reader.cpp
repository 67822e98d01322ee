// libFuzzer target for the client's reader: the input arrives from a loopback peer in blocks
// whose sizes come from the input itself, then the peer closes. The reader must take it all
// apart without failing, hand every log line over as valid UTF-8, notice the end of stream,
// and let close() finish within its bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include <google/protobuf/stubs/logging.h>

#include "qiro/client.hpp"
#include "qiro/socket.hpp"
#include "qiro/utf8.hpp"

namespace {

qiro::net::Socket& listener() {
  static qiro::net::Socket socket = [] {
    qiro::net::Socket s = qiro::net::Socket::tcp();
    s.bind("127.0.0.1", 0);
    s.listen(4);
    return s;
  }();
  return socket;
}

}  // namespace

// Undecodable payloads are expected here; protobuf's log line for each would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t block = 1 + data[0] % 200;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  qiro::BridgeClient client("127.0.0.1", listener().local_endpoint().port, 1.0,
                            [](const std::string& line) {
                              if (qiro::decode_log_text(line) != line) std::abort();
                            });
  client.connect();
  qiro::net::Socket peer = listener().accept();
  for (std::size_t at = 0; at < stream.size(); at += block) {
    peer.send_all(std::string_view(stream).substr(at, block));
  }
  peer.shutdown();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (client.is_connected()) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();  // the end went unseen
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  const auto closing = std::chrono::steady_clock::now();
  client.close();
  if (std::chrono::steady_clock::now() - closing > std::chrono::milliseconds(1500)) std::abort();
  return 0;
}
