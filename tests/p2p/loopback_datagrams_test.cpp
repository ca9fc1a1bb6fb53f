// Connections on this host's loopback send datagrams of the loopback's size, seen from a plain
// UDP forwarder between the two endpoints.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "p2p/p2p_testing.hpp"
#include "p2p/udp_socket.hpp"

namespace qb::p2p {
namespace {

using namespace qb::p2p::testing;
using detail::kMaxDatagram;
using detail::NetAddr;

// Carries datagrams between one client (whoever sends to address() first) and `server`, on a
// thread of its own, and notes the first and the largest it carried each way.
class Forwarder {
 public:
  explicit Forwarder(const asio::ip::udp::endpoint& server) : server_(NetAddr::from(server)) {
    EXPECT_EQ(pipe(stop_), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~Forwarder() {
    EXPECT_EQ(write(stop_[1], "x", 1), 1);
    thread_.join();
    for (int fd : {front_, back_, moved_back_, stop_[0], stop_[1]}) close(fd);
  }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  asio::ip::udp::endpoint address() const { return bound_address(front_).to_endpoint(); }
  size_t largest_to_server() const { return to_server_; }
  size_t largest_to_client() const { return to_client_; }
  size_t first_to_server() const { return first_to_server_; }
  size_t first_to_client() const { return first_to_client_; }
  // From now on datagrams to the server leave from another port (a rebinding, which moves the
  // server's path); largest_to_client_after_move() is the largest the server sends there.
  void move() { moved_ = true; }
  size_t largest_to_client_after_move() const { return to_client_after_move_; }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    NetAddr client;
    for (;;) {
      pollfd fds[4] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {moved_back_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 4, -1) < 0) return;
      if (fds[3].revents) return;
      if (fds[0].revents & POLLIN) {
        client.len = sizeof client.storage;
        ssize_t n =
            recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client.storage), &client.len);
        if (n > 0) {
          if (first_to_server_ == 0) first_to_server_ = static_cast<size_t>(n);
          to_server_ = std::max(to_server_.load(), static_cast<size_t>(n));
          sendto(moved_ ? moved_back_ : back_, buf.data(), static_cast<size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(&server_.storage), server_.len);
        }
      }
      for (size_t i : {1, 2}) {
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n > 0 && client.len > 0) {
          if (first_to_client_ == 0) first_to_client_ = static_cast<size_t>(n);
          to_client_ = std::max(to_client_.load(), static_cast<size_t>(n));
          if (fds[i].fd == moved_back_)
            to_client_after_move_ = std::max(to_client_after_move_.load(), static_cast<size_t>(n));
          sendto(front_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&client.storage),
                 client.len);
        }
      }
    }
  }

  NetAddr server_;
  int front_ = bound_loopback_udp_socket();
  int back_ = bound_loopback_udp_socket();
  int moved_back_ = bound_loopback_udp_socket();
  int stop_[2] = {-1, -1};
  std::atomic<size_t> to_server_ = 0, to_client_ = 0, first_to_server_ = 0, first_to_client_ = 0;
  std::atomic<bool> moved_ = false;
  std::atomic<size_t> to_client_after_move_ = 0;
  std::thread thread_;
};

// Sends 3 MiB to an echo service through a Forwarder (told to move once the connection is up,
// when `move`), expects them back whole and in order, and then lets `check` look at what the
// forwarder saw.
void echo_through_forwarder(bool move, const std::function<void(const Forwarder&)>& check) {
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Endpoint server = loopback_endpoint(ex);
    Router router = Router::builder(server)
                        .accept("test/echo/1",
                                [](Connection conn) -> asio::awaitable<void> {
                                  BiStream st = co_await conn.accept_bi();
                                  auto all = co_await st.read_to_end(8 << 20);
                                  co_await st.write_all(all);
                                  st.finish();
                                  co_await conn.closed();
                                })
                        .spawn();
    Forwarder forwarder(server.addr().ip_addrs.at(0));
    Endpoint client = loopback_endpoint(ex);
    EndpointAddr via{server.id(), {}, {forwarder.address()}, {}};
    Connection conn = co_await client.connect(via, "test/echo/1");
    if (move) forwarder.move();
    BiStream st = co_await conn.open_bi();
    std::vector<uint8_t> sent(3 << 20);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 65521);
    co_await st.write_all(sent);
    st.finish();
    auto back = co_await st.read_to_end(8 << 20);
    EXPECT_TRUE(back == sent) << back.size() << " bytes back of " << sent.size();
    check(forwarder);
    conn.close(0, "done");
    co_await router.shutdown();
    co_await client.close();
  });
}

size_t loopback_limit(const Forwarder& forwarder) {
  return detail::UdpSocket::loopback_datagram_limit(NetAddr::from(forwarder.address()));
}

// Bulk data both ways over a path the kernel routes through the loopback device: it goes in
// datagrams as large as the device carries (where other paths take kMaxDatagram), and arrives
// whole and in order. The handshake's first flights, which the library pads to the room it is
// given, keep the common size.
TEST(P2pLoopbackDatagrams, BulkDataTravelsInDatagramsOfTheLoopbacksSize) {
  echo_through_forwarder(false, [](const Forwarder& forwarder) {
    const size_t loopback = loopback_limit(forwarder);
    EXPECT_GT(loopback, kMaxDatagram);
    EXPECT_EQ(forwarder.largest_to_server(), loopback);
    EXPECT_EQ(forwarder.largest_to_client(), loopback);
    EXPECT_GT(forwarder.first_to_server(), 0u);
    EXPECT_LE(forwarder.first_to_server(), kMaxDatagram);
    EXPECT_GT(forwarder.first_to_client(), 0u);
    EXPECT_LE(forwarder.first_to_client(), kMaxDatagram);
  });
}

// The client's datagrams come from another port once the connection is up: the server's path
// moves, and everything it sends on the new path (the whole echo) keeps the common size, while
// the client's unchanged path keeps the loopback's.
TEST(P2pLoopbackDatagrams, APathOtherThanTheFirstGetsTheCommonSize) {
  echo_through_forwarder(true, [](const Forwarder& forwarder) {
    EXPECT_EQ(forwarder.largest_to_server(), loopback_limit(forwarder));
    EXPECT_GT(forwarder.largest_to_client_after_move(), 0u);
    EXPECT_LE(forwarder.largest_to_client_after_move(), kMaxDatagram);
  });
}

}  // namespace
}  // namespace qb::p2p
