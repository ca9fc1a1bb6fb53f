// The endpoint's UDP socket against plain loopback sockets: queued bursts leave as the datagrams
// they were (whether the kernel segments them or not), and runs the kernel merges on receipt are
// handed over one datagram at a time.
#include "p2p/udp_socket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "p2p/p2p_testing.hpp"

namespace qb::p2p::detail {
namespace {

namespace asio = boost::asio;
using Datagram = std::vector<uint8_t>;
using qb::p2p::testing::bound_address;
using qb::p2p::testing::bound_loopback_udp_socket;
using qb::p2p::testing::run_async;

// A datagram of `len` bytes that differs from its neighbours in every byte.
Datagram datagram(size_t index, size_t len) {
  Datagram d(len);
  for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(index * 31 + i);
  return d;
}

std::vector<Datagram> datagrams_of_sizes(const std::vector<size_t>& sizes, size_t first_index = 0) {
  std::vector<Datagram> out;
  for (size_t i = 0; i < sizes.size(); ++i) out.push_back(datagram(first_index + i, sizes[i]));
  return out;
}

// A plain UDP socket on 127.0.0.1 with room for a few hundred datagrams.
class PlainSocket {
 public:
  PlainSocket() : fd_(bound_loopback_udp_socket()), addr_(bound_address(fd_)) {}
  ~PlainSocket() { close(fd_); }
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;

  const NetAddr& addr() const { return addr_; }
  int fd() const { return fd_; }

  // The next `count` datagrams, each waited for up to five seconds.
  std::vector<Datagram> receive(size_t count) {
    std::vector<Datagram> out;
    std::vector<uint8_t> buf(65536);
    while (out.size() < count) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 5000) != 1) break;
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }
  // Whether a datagram is waiting now.
  bool has_input() {
    pollfd pfd{fd_, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  NetAddr addr_;
};

UdpSocket bound_socket(asio::io_context& io) {
  UdpSocket s(io.get_executor());
  s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s;
}

void queue_all(UdpSocket& s, const std::vector<Datagram>& datagrams, const NetAddr& to) {
  for (const auto& d : datagrams) s.queue(d.data(), d.size(), to);
}

TEST(P2pUdpSocket, BurstsArriveAsTheDatagramsQueuedWhateverTheirSizes) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const std::vector<size_t> full_run(10, kMaxDatagram);
  std::vector<size_t> short_last(9, kMaxDatagram);
  short_last.push_back(300);
  const std::vector<size_t> beyond_one_send(100, kMaxDatagram);  // more than one segmented send holds
  // A full queue of several runs, each its own segmented message of one system call.
  std::vector<size_t> several_runs(30, kMaxDatagram);
  several_runs.push_back(600);
  several_runs.insert(several_runs.end(), 20, 1000);
  several_runs.insert(several_runs.end(), 13, kMaxDatagram);
  // Datagrams of the loopback's size, more of them than the queue's buffer holds at once.
  std::vector<size_t> largest(20, kMaxUdpPayload);
  largest.insert(largest.begin() + 5, {kMaxDatagram, kMaxDatagram, 40000});
  const std::vector<Case> cases = {
      {"one datagram", {1200}},
      {"equal sizes", full_run},
      {"a shorter last one", short_last},
      {"more than one send's worth", beyond_one_send},
      {"several runs in one burst", several_runs},
      {"runs broken by shorter ones", {1452, 1452, 700, 1452, 1452, 1452, 5, 5, 1}},
      {"rising sizes", {10, 20, 30, 1452}},
      {"the largest UDP datagrams", largest},
  };
  asio::io_context io;
  UdpSocket s = bound_socket(io);
  PlainSocket peer;
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = datagrams_of_sizes(c.sizes, index);
    index += c.sizes.size();
    queue_all(s, sent, peer.addr());
    s.flush();
    EXPECT_EQ(peer.receive(sent.size()), sent);
    EXPECT_FALSE(peer.has_input());
  }
}

TEST(P2pUdpSocket, EachDestinationGetsItsOwnDatagramsInOrder) {
  asio::io_context io;
  UdpSocket s = bound_socket(io);
  PlainSocket a, b;
  const std::vector<const PlainSocket*> order = {&a, &a, &b, &a, &b, &b, &b, &a};
  std::vector<Datagram> to_a, to_b;
  for (size_t i = 0; i < order.size(); ++i) {
    Datagram d = datagram(i, kMaxDatagram);
    s.queue(d.data(), d.size(), order[i]->addr());
    (order[i] == &a ? to_a : to_b).push_back(d);
  }
  s.flush();
  EXPECT_EQ(a.receive(to_a.size()), to_a);
  EXPECT_EQ(b.receive(to_b.size()), to_b);
}

// One sendmsg of `bytes` cut into `segment`-byte datagrams by the kernel; what sendmsg returns.
ssize_t sendmsg_segmented(const PlainSocket& from, Datagram bytes, uint16_t segment, const NetAddr& to) {
  iovec iov{bytes.data(), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&to.storage);
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
  return sendmsg(from.fd(), &msg, 0);
}

TEST(P2pUdpSocket, SendsSinglyOnceTheKernelRefusesSegmentation) {
  asio::io_context io;
  UdpSocket s = bound_socket(io);
  PlainSocket peer;
  // Without checksums the kernel refuses segmented sends (as a device without offload does).
  int on = 1;
  ASSERT_EQ(setsockopt(s.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  {
    PlainSocket probe;
    setsockopt(probe.fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on);
    ASSERT_EQ(sendmsg_segmented(probe, Datagram(2 * 100, 1), 100, peer.addr()), -1)
        << "the kernel took a segmented send without checksums";
    ASSERT_EQ(errno, EINVAL);
  }
  std::vector<size_t> sizes(50, kMaxDatagram);
  sizes.push_back(99);
  for (size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the refused burst" : "the next burst");
    auto sent = datagrams_of_sizes(sizes, round * 100);
    queue_all(s, sent, peer.addr());
    s.flush();
    EXPECT_EQ(peer.receive(sent.size()), sent);
  }
}

TEST(P2pUdpSocket, DropsADatagramLargerThanTheLimitAndSendsTheRest) {
  asio::io_context io;
  UdpSocket s = bound_socket(io);
  PlainSocket peer;
  Datagram big = datagram(0, kMaxUdpPayload + 1), next = datagram(1, 64);
  s.queue(big.data(), big.size(), peer.addr());
  s.queue(next.data(), next.size(), peer.addr());
  s.flush();
  EXPECT_EQ(peer.receive(1), std::vector<Datagram>{next});
  EXPECT_FALSE(peer.has_input());
}

TEST(P2pUdpSocket, BuildingInTheNextSlotSendsWithoutACopy) {
  struct Case {
    const char* name;
    size_t capacity;  // asked of next_slot()
    std::vector<size_t> sizes;
  };
  // More than the queue holds: a full queue sends itself and hands out fresh slots.
  std::vector<size_t> common;
  for (size_t i = 0; i < 100; ++i) common.push_back(i % 3 == 2 ? 500 : kMaxDatagram);
  // Slots asked for at the loopback's size: a queue without room for one sends itself first.
  std::vector<size_t> loopback;
  for (size_t i = 0; i < 40; ++i) loopback.push_back(i % 4 == 3 ? 2000 : 60000);
  const std::vector<Case> cases = {
      {"slots of the common size", kMaxDatagram, common},
      {"slots of the loopback's size", kMaxUdpPayload, loopback},
  };
  asio::io_context io;
  UdpSocket s = bound_socket(io);
  PlainSocket peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Datagram> sent = datagrams_of_sizes(c.sizes);
    for (const auto& d : sent) {
      uint8_t* slot = s.next_slot(c.capacity);
      std::memcpy(slot, d.data(), d.size());
      s.queue(slot, d.size(), peer.addr());
    }
    s.flush();
    EXPECT_EQ(peer.receive(sent.size()), sent);
  }
}

// The loopback device's MTU as the kernel reports it.
size_t loopback_mtu() {
  std::ifstream in("/sys/class/net/lo/mtu");
  size_t mtu = 0;
  in >> mtu;
  return mtu;
}

NetAddr ipv4(const char* text, uint16_t port) {
  return NetAddr::from(asio::ip::udp::endpoint(asio::ip::make_address_v4(text), port));
}

TEST(P2pUdpSocket, OnlyLoopbackAddressesGetTheLoopbacksDatagramSize) {
  const size_t mtu = loopback_mtu();
  ASSERT_GT(mtu, 28u);
  const size_t loopback = std::clamp(mtu - 28, kMaxDatagram, kMaxUdpPayload);
  NetAddr label = NetAddr::from(asio::ip::udp::endpoint(asio::ip::make_address_v6("fd00::1"), 7000));
  const struct {
    const char* name;
    NetAddr to;
    size_t limit;
  } cases[] = {
      {"127.0.0.1", ipv4("127.0.0.1", 4433), loopback},
      {"elsewhere in 127/8", ipv4("127.45.6.7", 9), loopback},
      {"a private address", ipv4("10.1.2.3", 4433), kMaxDatagram},
      {"a documentation address", ipv4("192.0.2.1", 4433), kMaxDatagram},
      {"just past 127/8", ipv4("128.0.0.1", 4433), kMaxDatagram},
      {"an IPv6 relay label", label, kMaxDatagram},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UdpSocket::loopback_datagram_limit(c.to), c.limit);
  }
}

// Sends `run` as one segmented datagram of `segment`-byte pieces, which a receiver with receive
// offload takes in one read.
void send_segmented(const PlainSocket& from, const std::vector<Datagram>& run, uint16_t segment, const NetAddr& to) {
  Datagram joined;
  for (const auto& d : run) joined.insert(joined.end(), d.begin(), d.end());
  ASSERT_EQ(sendmsg_segmented(from, joined, segment, to), static_cast<ssize_t>(joined.size())) << std::strerror(errno);
}

TEST(P2pUdpSocket, MergedRunsAreHandedOverOneDatagramAtATime) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    UdpSocket s(ex);
    s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    PlainSocket peer, other;
    std::vector<size_t> run_sizes(9, kMaxDatagram);
    run_sizes.push_back(300);  // the last segment of a run may be shorter
    const auto run = datagrams_of_sizes(run_sizes);
    const auto even_run = datagrams_of_sizes(std::vector<size_t>(4, 1000), 20);
    const Datagram single = datagram(40, 77);
    send_segmented(peer, run, kMaxDatagram, s.local_addr());
    send_segmented(peer, even_run, 1000, s.local_addr());
    sendto(other.fd(), single.data(), single.size(), 0, reinterpret_cast<const sockaddr*>(&s.local_addr().storage),
           s.local_addr().len);

    std::vector<Datagram> from_peer, from_other;
    size_t batches = 0;
    const size_t expected = run.size() + even_run.size() + 1;
    while (from_peer.size() + from_other.size() < expected) {
      auto ec = co_await s.wait_readable();
      CO_ASSERT_FALSE(ec);
      s.receive_ready(
          [&](std::span<const uint8_t> d, const NetAddr& from) {
            (from == peer.addr() ? from_peer : from_other).emplace_back(d.begin(), d.end());
          },
          [&] { ++batches; });
    }
    std::vector<Datagram> expected_from_peer = run;
    expected_from_peer.insert(expected_from_peer.end(), even_run.begin(), even_run.end());
    EXPECT_EQ(from_peer, expected_from_peer);
    EXPECT_EQ(from_other, std::vector<Datagram>{single});
    EXPECT_GE(batches, 1u);
  });
}

}  // namespace
}  // namespace qb::p2p::detail
