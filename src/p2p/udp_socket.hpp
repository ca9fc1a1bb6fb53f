// The endpoint's UDP socket (IPv4) with batched system calls. Datagrams to send are queued and
// leave together on flush, in one sendmmsg: runs of equal size to one address each as one
// segmented datagram while the kernel offers segmentation offload (GSO), else one by one. Received datagrams are read
// many per recvmmsg, and runs the kernel merged (GRO) are split back into datagrams. It knows
// nothing of QUIC or of connections.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "p2p/quic.hpp"

namespace qb::p2p::detail {

// An IPv4 header without options and a UDP header.
inline constexpr size_t kIpv4UdpHeaders = 20 + 8;
// The largest UDP payload one IPv4 datagram carries.
inline constexpr size_t kMaxUdpPayload = 65535 - kIpv4UdpHeaders;

class UdpSocket {
 public:
  explicit UdpSocket(const boost::asio::any_io_executor& ex);

  // Opens the socket on `target`, or on any port of its address when that port is taken, with
  // large buffers and receive offload where the kernel has it. Throws "the bind address {} is
  // not IPv4", or the system error under "binding UDP socket {}".
  void bind(const boost::asio::ip::udp::endpoint& target);
  bool is_open() const { return socket_.is_open(); }
  boost::asio::ip::udp::endpoint local_endpoint() const { return socket_.local_endpoint(); }
  // The bound address as the QUIC engine names path ends.
  const NetAddr& local_addr() const { return local_; }
  // The system socket, for options this class does not set itself.
  int native_handle() { return socket_.native_handle(); }
  // Closes the socket; queued datagrams are dropped, a waiting receive ends.
  void close();

  // The largest datagram the kernel's route to `to` carries whole, when `to` is on this host's
  // loopback (127.0.0.0/8: the route is the whole path); kMaxDatagram for any other address,
  // whose path beyond this host is not known.
  static size_t loopback_datagram_limit(const NetAddr& to);

  // Where the next datagram of up to `capacity` bytes (at most kMaxUdpPayload) may be built:
  // queue() with this pointer takes it without a copy. There is always room (a full queue
  // flushes itself first).
  uint8_t* next_slot(size_t capacity = kMaxDatagram) {
    if (tx_used_ + capacity > kTxBytes) flush();
    return tx_bytes_.get() + tx_used_;
  }
  // Queues one datagram to `to` (an IPv4 address); one larger than kMaxUdpPayload is dropped.
  void queue(const uint8_t* data, size_t len, const NetAddr& to) {
    if (len > kMaxUdpPayload) return;
    if (data != tx_bytes_.get() + tx_used_) std::memcpy(next_slot(len), data, len);
    tx_[tx_count_++] = {tx_used_, len, to};
    tx_used_ += len;
    if (tx_count_ == tx_.size()) flush();
  }
  // Sends every queued datagram. A full send buffer is waited out briefly; what still cannot go
  // (or an unreachable address) is a loss for QUIC to repair. Never throws.
  void flush();

  // Waits until datagrams can be read, the socket closes or the wait fails (the error).
  boost::asio::awaitable<boost::system::error_code> wait_readable();
  using DatagramFn = std::function<void(std::span<const uint8_t> datagram, const NetAddr& from)>;
  // Reads what the kernel holds without waiting, in batches of many datagrams, and hands each
  // datagram to `on_datagram`; `after_batch` runs after each batch, so that answers (and the
  // acknowledgements that keep a sender going) leave before the next batch is read.
  // Oversized (truncated) datagrams are skipped.
  void receive_ready(const DatagramFn& on_datagram, const std::function<void()>& after_batch);

 private:
  // How many queued slots from `from` on go as one segmented datagram: one address, equal sizes
  // (the last may be shorter), within what one segmented send carries.
  size_t run_length(size_t from) const;

  // Queued datagrams lie back to back in one buffer; a slot says where.
  struct TxSlot {
    size_t offset = 0;
    size_t len = 0;
    NetAddr to;
  };
  // Room for a full queue of kMaxDatagram-sized datagrams, or 16 of the loopback's size; the
  // socket's send buffer (4 MiB) takes several such bursts.
  static constexpr size_t kTxBytes = 1 << 20;

  boost::asio::ip::udp::socket socket_;
  NetAddr local_;
  std::unique_ptr<uint8_t[]> tx_bytes_ = std::make_unique_for_overwrite<uint8_t[]>(kTxBytes);
  std::vector<TxSlot> tx_ = std::vector<TxSlot>(64);
  size_t tx_count_ = 0;
  size_t tx_used_ = 0;
  bool gso_ = true;  // segmentation offload: one system call and one route lookup per burst
  std::vector<std::vector<uint8_t>> rx_;  // receive slots, allocated on the first read
};

}  // namespace qb::p2p::detail
