#include "p2p/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "p2p/endpoint_addr.hpp"
#include "platform/error.hpp"

namespace qb::p2p::detail {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// With receive offload the kernel hands over runs of datagrams as one buffer plus the segment
// size; without it each slot holds one datagram. Each slot is an allocation of its own: below the
// C library's threshold for a mapping of its own, so it comes from the thread's heap. One 1 MiB
// block for all slots came from a fresh mapping in a process's first connections, and the
// kernel's copies into it cost the receiver about half as much CPU again per 64 MiB.
constexpr size_t kRxSlots = 16;
constexpr size_t kRxSlotSize = 65536;
// Batches read before the caller's next wait, so that one busy peer cannot hold the thread.
constexpr int kRxRounds = 16;
// One segmented send carries at most 64 segments and one IPv4 datagram's worth of payload
// (65,535 less the IP and UDP headers).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = kMaxUdpPayload;

}  // namespace

UdpSocket::UdpSocket(const asio::any_io_executor& ex) : socket_(ex) {}

void UdpSocket::bind(const udp::endpoint& target) {
  if (!target.address().is_v4()) fail("the bind address {} is not IPv4", socket_addr_text(target));
  socket_.open(udp::v4());
  boost::system::error_code ec;
  socket_.bind(target, ec);
  if (ec && target.port() != 0) socket_.bind(udp::endpoint(target.address(), 0), ec);
  if (ec) {
    Error e(ec.message());
    e.context(fmt::format("binding UDP socket {}", socket_addr_text(target)));
    throw e;
  }
  socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  int on = 1;
  setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);  // best effort
  local_ = NetAddr::from(socket_.local_endpoint());
}

size_t UdpSocket::loopback_datagram_limit(const NetAddr& to) {
  if (to.storage.ss_family != AF_INET || to.len != sizeof(sockaddr_in)) return kMaxDatagram;
  sockaddr_in sin;
  std::memcpy(&sin, &to.storage, sizeof sin);
  if ((ntohl(sin.sin_addr.s_addr) >> 24) != 127) return kMaxDatagram;
  // Connecting a UDP socket sends nothing; it makes the kernel look up the route, whose MTU
  // it then reports.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kMaxDatagram;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  bool known = ::connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0 &&
               getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len) == 0;
  ::close(fd);
  if (!known || mtu <= static_cast<int>(kIpv4UdpHeaders)) return kMaxDatagram;
  return std::clamp(static_cast<size_t>(mtu) - kIpv4UdpHeaders, kMaxDatagram, kMaxUdpPayload);
}

void UdpSocket::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

size_t UdpSocket::run_length(size_t from) const {
  const TxSlot& first = tx_[from];
  size_t max_run = std::min(kMaxSegments, kMaxSegmentedBytes / std::max<size_t>(first.len, 1));
  size_t run = 1;
  while (from + run < tx_count_ && run < max_run && tx_[from + run].to == first.to &&
         tx_[from + run - 1].len == first.len && tx_[from + run].len <= first.len) {
    ++run;
  }
  return run;
}

void UdpSocket::flush() {
  // One message per run of equal-sized datagrams to one address (segmented by the kernel) or per
  // datagram without segmentation, and every message of the burst in one sendmmsg.
  struct Message {
    size_t first = 0;
    size_t count = 0;
  };
  std::array<Message, 64> messages;
  std::array<mmsghdr, 64> headers{};
  std::array<iovec, 64> iovs{};
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::array<Control, 64> controls{};
  size_t next = 0;  // the first slot not yet sent
  int stalls = 0;
  while (next < tx_count_ && socket_.is_open()) {
    size_t n = 0;
    for (size_t at = next; at < tx_count_; ++n) {
      size_t count = gso_ ? run_length(at) : 1;
      messages[n] = {at, count};
      msghdr& h = headers[n].msg_hdr;
      h = {};
      h.msg_name = &tx_[at].to.storage;
      h.msg_namelen = tx_[at].to.len;
      for (size_t i = 0; i < count; ++i) iovs[at + i] = {tx_bytes_.get() + tx_[at + i].offset, tx_[at + i].len};
      h.msg_iov = &iovs[at];
      h.msg_iovlen = count;
      if (count > 1) {
        h.msg_control = controls[n].bytes;
        h.msg_controllen = sizeof controls[n].bytes;
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg = static_cast<uint16_t>(tx_[at].len);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      }
      at += count;
    }
    int sent = sendmmsg(socket_.native_handle(), headers.data(), static_cast<unsigned>(n), 0);
    if (sent > 0) {
      next = messages[static_cast<size_t>(sent) - 1].first + messages[static_cast<size_t>(sent) - 1].count;
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stalls++ < 5) {
      pollfd pfd{socket_.native_handle(), POLLOUT, 0};
      poll(&pfd, 1, 10);  // the send buffer drains within microseconds on a live host
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (messages[0].count > 1 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) {
        gso_ = false;  // the kernel (or the device) refuses segmentation: send one by one from now on
        continue;
      }
      next += messages[0].count;  // e.g. unreachable: skip it, QUIC repairs the loss
      continue;
    }
    break;
  }
  tx_count_ = 0;
  tx_used_ = 0;
}

asio::awaitable<boost::system::error_code> UdpSocket::wait_readable() {
  boost::system::error_code ec;
  co_await socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

void UdpSocket::receive_ready(const DatagramFn& on_datagram, const std::function<void()>& after_batch) {
  if (rx_.empty()) rx_.assign(kRxSlots, std::vector<uint8_t>(kRxSlotSize));
  std::array<mmsghdr, kRxSlots> msgs{};
  std::array<iovec, kRxSlots> iovs{};
  std::array<sockaddr_storage, kRxSlots> from{};
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kRxSlots> controls{};
  for (int round = 0; round < kRxRounds; ++round) {
    for (size_t i = 0; i < kRxSlots; ++i) {
      iovs[i] = {rx_[i].data(), kRxSlotSize};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    int got = recvmmsg(socket_.native_handle(), msgs.data(), kRxSlots, MSG_DONTWAIT, nullptr);
    if (got <= 0) break;
    for (int i = 0; i < got; ++i) {
      const msghdr& h = msgs[i].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) continue;  // not one of ours: too large
      size_t segment = msgs[i].msg_len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0) segment = static_cast<size_t>(size);
        }
      }
      NetAddr remote;
      remote.len = h.msg_namelen;
      std::memcpy(&remote.storage, &from[i], remote.len);
      const uint8_t* base = rx_[static_cast<size_t>(i)].data();
      for (size_t off = 0; off < msgs[i].msg_len; off += segment) {
        size_t len = std::min(segment, static_cast<size_t>(msgs[i].msg_len) - off);
        on_datagram({base + off, len}, remote);
      }
    }
    after_batch();
    if (static_cast<size_t>(got) < kRxSlots) break;
  }
}

}  // namespace qb::p2p::detail
