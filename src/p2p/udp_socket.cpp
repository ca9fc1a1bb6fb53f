#include "p2p/udp_socket.hpp"

#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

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
// size; without it each slot holds one datagram.
constexpr size_t kRxSlots = 16;
constexpr size_t kRxSlotSize = 65536;
// Batches read before the caller's next wait, so that one busy peer cannot hold the thread.
constexpr int kRxRounds = 16;
// One segmented send carries at most 64 segments and one IPv4 datagram's worth of payload
// (65,535 less the IP and UDP headers).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65535 - 20 - 8;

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

void UdpSocket::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

bool UdpSocket::send_segmented(size_t from, size_t count) {
  std::array<iovec, 64> iovs;
  for (size_t i = 0; i < count; ++i) iovs[i] = {tx_[from + i].data.data(), tx_[from + i].len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = &tx_[from].to.storage;
  msg.msg_namelen = tx_[from].to.len;
  msg.msg_iov = iovs.data();
  msg.msg_iovlen = count;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t seg = static_cast<uint16_t>(tx_[from].len);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  for (int stalls = 0;; ++stalls) {
    ssize_t rv = sendmsg(socket_.native_handle(), &msg, 0);
    if (rv >= 0) return true;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && stalls < 5) {
      pollfd pfd{socket_.native_handle(), POLLOUT, 0};
      poll(&pfd, 1, 10);
      continue;
    }
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) return false;
    return true;  // other errors are losses for QUIC to repair
  }
}

void UdpSocket::flush() {
  size_t done = 0;
  if (gso_) {
    // Runs of equal-sized datagrams to one address go out as one segmented send.
    while (done < tx_count_) {
      size_t run = 1;
      size_t max_run = std::min(kMaxSegments, kMaxSegmentedBytes / std::max<size_t>(tx_[done].len, 1));
      while (done + run < tx_count_ && run < max_run && tx_[done + run].to == tx_[done].to &&
             tx_[done + run - 1].len == tx_[done].len && tx_[done + run].len <= tx_[done].len) {
        ++run;
      }
      if (run == 1) break;
      if (!send_segmented(done, run)) {
        gso_ = false;
        break;
      }
      done += run;
    }
  }
  int stalls = 0;
  while (done < tx_count_ && socket_.is_open()) {
    std::array<mmsghdr, 64> msgs{};
    std::array<iovec, 64> iovs{};
    size_t n = tx_count_ - done;
    for (size_t i = 0; i < n; ++i) {
      TxSlot& slot = tx_[done + i];
      iovs[i] = {slot.data.data(), slot.len};
      msgs[i].msg_hdr.msg_name = &slot.to.storage;
      msgs[i].msg_hdr.msg_namelen = slot.to.len;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(n), 0);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stalls++ < 5) {
      pollfd pfd{socket_.native_handle(), POLLOUT, 0};
      poll(&pfd, 1, 10);  // the send buffer drains within microseconds on a live host
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ++done;  // e.g. unreachable: skip this one, QUIC repairs the loss
      continue;
    }
    break;
  }
  tx_count_ = 0;
}

asio::awaitable<boost::system::error_code> UdpSocket::wait_readable() {
  boost::system::error_code ec;
  co_await socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

void UdpSocket::receive_ready(const DatagramFn& on_datagram, const std::function<void()>& after_batch) {
  if (rx_.empty()) rx_.resize(kRxSlots * kRxSlotSize);
  std::array<mmsghdr, kRxSlots> msgs{};
  std::array<iovec, kRxSlots> iovs{};
  std::array<sockaddr_storage, kRxSlots> from{};
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kRxSlots> controls{};
  for (int round = 0; round < kRxRounds; ++round) {
    for (size_t i = 0; i < kRxSlots; ++i) {
      iovs[i] = {rx_.data() + i * kRxSlotSize, kRxSlotSize};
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
      const uint8_t* base = rx_.data() + static_cast<size_t>(i) * kRxSlotSize;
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
