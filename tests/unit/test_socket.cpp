// The socket layer's time limits and its hand-over to asio, on loopback: the two things that
// depend on how each platform creates its sockets.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qiro/socket.hpp"

namespace qiro::net {
namespace {

using namespace std::chrono_literals;

// Runs `receive` on a thread of its own; if it has not returned after `limit`, the socket is
// shut down so that the thread (and the test) can end, and the test fails.
template <class Receive>
auto within(Socket& socket, std::chrono::seconds limit, Receive receive) {
  auto result = std::async(std::launch::async, receive);
  if (result.wait_for(limit) != std::future_status::ready) {
    socket.shutdown();
    ADD_FAILURE() << "the receive ignored its time limit";
  }
  return result.get();
}

TEST(SocketTimeLimits, ReceivesEndAtTheirLimitWhenNothingArrives) {
  Socket udp = Socket::udp();
  udp.bind("127.0.0.1", 0);
  udp.set_recv_timeout(0.2);
  EXPECT_EQ(within(udp, 5s, [&] { return udp.recv_from(1500).status; }), RecvStatus::Timeout);

  Socket listener = Socket::tcp();
  listener.bind("127.0.0.1", 0);
  listener.listen();
  Socket client = Socket::tcp();
  client.connect("127.0.0.1", listener.local_endpoint().port, 2.0);
  Socket peer = listener.accept();
  client.set_recv_timeout(0.2);
  EXPECT_EQ(within(client, 5s, [&] { return client.recv(64).status; }), RecvStatus::Timeout);

  // The limit ends one wait, not the socket: data sent afterwards still arrives.
  peer.send_all("hello");
  const RecvResult got = within(client, 5s, [&] { return client.recv(64); });
  EXPECT_EQ(got.status, RecvStatus::Data);
  EXPECT_EQ(got.data, "hello");
}

TEST(SocketConnect, ARefusedConnectFailsAsRefusedNotAtItsTimeLimit) {
  std::uint16_t port = 0;
  {
    Socket gone = Socket::tcp();
    gone.bind("127.0.0.1", 0);
    port = gone.local_endpoint().port;
  }
  Socket client = Socket::tcp();
  try {
    client.connect("127.0.0.1", port, 60.0);
    ADD_FAILURE() << "connected to a closed port";
  } catch (const std::system_error& e) {
    EXPECT_NE(e.code(), std::make_error_code(std::errc::timed_out)) << e.what();
  }
}

TEST(SocketHandOver, AsioDeliversDatagramsOnAHandleTakenFromASocket) {
  Socket mine = Socket::udp();
  mine.bind("127.0.0.1", 0);
  const std::uint16_t port = mine.local_endpoint().port;

  asio::io_context io;
  asio::ip::udp::socket taken(io);
  taken.assign(asio::ip::udp::v4(),
               static_cast<asio::ip::udp::socket::native_handle_type>(mine.release()));
  std::string received;
  char buffer[64];
  asio::ip::udp::endpoint from;
  taken.async_receive_from(asio::buffer(buffer), from, [&](asio::error_code ec, std::size_t n) {
    if (!ec) received.assign(buffer, n);
  });

  Socket sender = Socket::udp();
  sender.send_to("probe", Endpoint{"127.0.0.1", port});
  io.run_for(5s);
  EXPECT_EQ(received, "probe");
}

#ifdef _WIN32
// Winsock cannot tell a socket's blocking mode, so the layer remembers which handles it made
// non-blocking: a handle handed to another owner must not leave that mark to whichever
// socket gets its value next.
TEST(SocketHandOver, AHandleTakenOverLeavesNoNonBlockingMarkForItsNextUser) {
  Socket listener = Socket::tcp();
  listener.bind("127.0.0.1", 0);
  listener.listen();
  Socket first = Socket::tcp();
  first.set_non_blocking(true);
  const Socket::NativeHandle value = first.release();
  ::closesocket(static_cast<SOCKET>(value));
  // Windows hands a freed handle value out again soon: take sockets until one has it.
  std::vector<Socket> others;
  std::optional<Socket> reused;
  for (int i = 0; i < 64 && !reused; ++i) {
    Socket s = Socket::tcp();
    if (s.native_handle() == value) {
      reused.emplace(std::move(s));
    } else {
      others.push_back(std::move(s));
    }
  }
  if (!reused) GTEST_SKIP() << "the system did not hand the handle value out again";
  reused->connect("127.0.0.1", listener.local_endpoint().port, 5.0);
  Socket peer = listener.accept();
  reused->set_recv_timeout(30.0);
  // A blocking receive waits for the byte, whenever it comes; a non-blocking one would
  // return at once if it starts before the byte is sent.
  auto send_later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    peer.send_all("x");
  });
  EXPECT_EQ(reused->recv(1).status, RecvStatus::Data);
  send_later.get();
}
#endif

}  // namespace
}  // namespace qiro::net
