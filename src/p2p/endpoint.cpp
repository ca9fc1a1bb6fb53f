#include "p2p/endpoint.hpp"

#include <ifaddrs.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/udp.h>
#include <net/if.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <unordered_map>

#include "p2p/relay_protocol.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error.hpp"

namespace qb::p2p {

using detail::NetAddr;
using detail::now_ns;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr size_t kMaxHandshaking = 256;        // half-open incoming connections at once
constexpr size_t kRelayQueueLimit = 4 << 20;   // bytes queued towards one relay before dropping
constexpr int kBurstPackets = 64;
constexpr auto kRelayConnectTimeout = std::chrono::seconds(10);

struct RelayUrl {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
};

RelayUrl parse_relay_url(const std::string& url) {
  RelayUrl out;
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    out.tls = true;
    rest = url.substr(8);
  } else {
    fail("invalid relay URL {}: expected http:// or https://", url);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string port_text;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) fail("invalid relay URL {}", url);
    out.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') fail("invalid relay URL {}", url);
      port_text = rest.substr(close + 2);
    }
  } else {
    size_t colon = rest.rfind(':');
    out.host = rest.substr(0, colon);
    if (colon != std::string::npos) port_text = rest.substr(colon + 1);
  }
  if (out.host.empty()) fail("invalid relay URL {}: no host", url);
  out.port = out.tls ? 443 : 80;
  if (!port_text.empty()) {
    unsigned port = 0;
    for (char ch : port_text) {
      if (ch < '0' || ch > '9' || port > 65535) fail("invalid relay URL {}: bad port", url);
      port = port * 10 + static_cast<unsigned>(ch - '0');
    }
    if (port == 0 || port > 65535) fail("invalid relay URL {}: bad port", url);
    out.port = static_cast<uint16_t>(port);
  }
  return out;
}

NetAddr label_addr(uint32_t n) {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0xfd, b[1] = 0x71, b[2] = 0x62, b[3] = 0x72;
  b[12] = static_cast<uint8_t>(n >> 24), b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8), b[15] = static_cast<uint8_t>(n);
  return NetAddr::from(udp::endpoint(asio::ip::address_v6(b), 1));
}

std::string addr_key(const NetAddr& a) { return std::string(reinterpret_cast<const char*>(&a.storage), a.len); }

// The byte stream to a relay: plain TCP or TLS over it.
struct RelayIo {
  virtual ~RelayIo() = default;
  virtual asio::awaitable<size_t> read_some(asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<void> write(asio::const_buffer buf) = 0;
  virtual void close() = 0;
};

struct TcpIo : RelayIo {
  explicit TcpIo(tcp::socket s) : sock(std::move(s)) {}
  asio::awaitable<size_t> read_some(asio::mutable_buffer buf) override {
    co_return co_await sock.async_read_some(buf, asio::use_awaitable);
  }
  asio::awaitable<void> write(asio::const_buffer buf) override {
    co_await asio::async_write(sock, buf, asio::use_awaitable);
  }
  void close() override {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  tcp::socket sock;
};

struct TlsIo : RelayIo {
  TlsIo(tcp::socket s, asio::ssl::context& ctx) : stream(std::move(s), ctx) {}
  asio::awaitable<size_t> read_some(asio::mutable_buffer buf) override {
    co_return co_await stream.async_read_some(buf, asio::use_awaitable);
  }
  asio::awaitable<void> write(asio::const_buffer buf) override {
    co_await asio::async_write(stream, buf, asio::use_awaitable);
  }
  void close() override {
    boost::system::error_code ec;
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.lowest_layer().close(ec);
  }
  asio::ssl::stream<tcp::socket> stream;
};

}  // namespace

struct RelayLink {
  RelayLink(const asio::any_io_executor& ex, RelayNode n, size_t i)
      : node(std::move(n)), url(parse_relay_url(node.url)), index(i), out_signal(ex) {}
  RelayNode node;
  RelayUrl url;
  size_t index;
  std::unique_ptr<RelayIo> io;
  bool online = false;
  uint64_t session = 0;  // bumped on every (re)connection
  std::deque<std::vector<uint8_t>> outq;
  size_t out_bytes = 0;
  async::Signal out_signal;
  std::string last_error;
};

struct ConnState {
  ConnState(const asio::any_io_executor& ex) : signal(ex), timer(ex) {}
  std::weak_ptr<EndpointCore> core;
  std::unique_ptr<detail::QuicConn> q;
  async::Signal signal;
  asio::steady_timer timer;
  uint64_t armed_at = UINT64_MAX;
  bool flush_posted = false;
  bool expiry_posted = false;
  bool announced = false;
  bool released = false;
  bool removed = false;
};

struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnState> s) : state(std::move(s)) {}
  ~ConnHandle();
  std::shared_ptr<ConnState> state;
};

struct BiStream::Handle {
  Handle(std::shared_ptr<ConnHandle> c, int64_t s) : conn(std::move(c)), sid(s) {}
  ~Handle();
  std::shared_ptr<ConnHandle> conn;
  int64_t sid;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(const asio::any_io_executor& executor, EndpointConfig config)
      : ex(executor), cfg(std::move(config)), key(cfg.secret_key ? *cfg.secret_key : SecretKey::generate()),
        sock(executor), ep_signal(executor), ssl_ctx(asio::ssl::context::tls_client) {}

  asio::any_io_executor ex;
  EndpointConfig cfg;
  SecretKey key;
  std::unique_ptr<detail::TlsIdentity> tls;
  udp::socket sock;
  NetAddr local_udp;
  NetAddr relay_local = label_addr(0);
  std::unordered_map<std::string, ConnState*> by_cid;
  std::map<ConnState*, std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> incoming;
  async::Signal ep_signal;
  std::vector<std::string> alpns;
  std::vector<std::unique_ptr<RelayLink>> relays;
  std::unordered_map<std::string, std::pair<size_t, EndpointId>> label_peer;
  std::map<std::pair<size_t, EndpointId>, NetAddr> peer_label;
  uint32_t next_label = 1;
  bool closed = false;
  std::vector<std::string> notes;
  std::vector<std::shared_ptr<ConnState>> touched;
  asio::ssl::context ssl_ctx;

  detail::ConnSettings settings() const {
    detail::ConnSettings s;
    s.idle_timeout_ns = static_cast<uint64_t>(std::chrono::nanoseconds(cfg.idle_timeout).count());
    s.handshake_timeout_ns = static_cast<uint64_t>(std::chrono::nanoseconds(cfg.handshake_timeout).count());
    return s;
  }

  detail::ConnHooks hooks(ConnState* c) {
    std::weak_ptr<EndpointCore> weak = weak_from_this();
    detail::ConnHooks h;
    h.add_cid = [weak, c](const std::string& cid) {
      if (auto core = weak.lock()) core->by_cid[cid] = c;
    };
    h.remove_cid = [weak, c](const std::string& cid) {
      if (auto core = weak.lock()) {
        auto it = core->by_cid.find(cid);
        if (it != core->by_cid.end() && it->second == c) core->by_cid.erase(it);
      }
    };
    return h;
  }

  std::shared_ptr<ConnState> new_state() {
    auto c = std::make_shared<ConnState>(ex);
    c->core = weak_from_this();
    return c;
  }

  // ---- sending and timers ----

  void send_datagram(const uint8_t* data, size_t len, const NetAddr& to) {
    if (closed && !sock.is_open()) return;
    if (!to.is_v6()) {
      if (len > detail::kMaxDatagram) return;
      TxSlot& slot = tx[tx_count++];
      if (data != slot.data.data()) std::memcpy(slot.data.data(), data, len);
      slot.len = len;
      slot.to = to;
      if (tx_count == tx.size()) flush_tx();
      return;
    }
    auto it = label_peer.find(addr_key(to));
    if (it == label_peer.end()) return;
    RelayLink& link = *relays[it->second.first];
    if (!link.online || link.out_bytes > kRelayQueueLimit) return;
    link.outq.push_back(relay::encode(relay::Frame::Send, it->second.second.bytes, {data, len}));
    link.out_bytes += link.outq.back().size();
    link.out_signal.notify();
  }

  void arm(const std::shared_ptr<ConnState>& c) {
    uint64_t exp = c->q->expiry();
    if (exp == UINT64_MAX) return;
    uint64_t now = now_ns();
    if (exp <= now) {
      // Already due (common in bulk transfers): run it after what is queued, without a timer
      // (every timer change costs a system call).
      if (c->expiry_posted) return;
      c->expiry_posted = true;
      asio::post(ex, [weak = std::weak_ptr<ConnState>(c)] {
        auto c = weak.lock();
        if (!c) return;
        c->expiry_posted = false;
        auto core = c->core.lock();
        if (!core || c->removed) return;
        c->q->handle_expiry(now_ns());
        core->service(c);
      });
      return;
    }
    if (exp >= c->armed_at) return;
    c->armed_at = exp;
    c->timer.expires_after(std::chrono::nanoseconds(exp - now));
    std::weak_ptr<ConnState> weak = c;
    c->timer.async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      auto c = weak.lock();
      if (!c) return;
      auto core = c->core.lock();
      if (!core) return;
      c->armed_at = UINT64_MAX;
      if (c->removed) return;
      c->q->handle_expiry(now_ns());
      core->service(c);
    });
  }

  void service(std::shared_ptr<ConnState> c) {
    if (c->removed) return;
    uint64_t now = now_ns();
    auto& q = *c->q;
    if (c->released && !q.is_closed() && q.unacked_bytes() == 0) q.close(0, "");
    // A bounded burst, then input gets its turn (the peer may share this thread or socket buffers).
    // Packets are built straight in the next send slot (send_datagram flushes a full queue, so
    // there always is one).
    bool more = q.flush(
        now, [this](const uint8_t* d, size_t n, const NetAddr& to) { send_datagram(d, n, to); }, kBurstPackets,
        [this] { return tx[tx_count].data.data(); });
    flush_tx();
    if (more) post_service(c);
    if (q.is_server() && q.established() && !c->announced && !q.is_closed()) {
      c->announced = true;
      if (closed) {
        q.close(0, "");
        q.flush(now, [this](const uint8_t* d, size_t n, const NetAddr& to) { send_datagram(d, n, to); });
        flush_tx();
      } else {
        incoming.push_back(c);
        ep_signal.notify();
      }
    }
    c->signal.notify();
    if (q.finished(now)) {
      remove(c);
      return;
    }
    arm(c);
  }

  void post_service(const std::shared_ptr<ConnState>& c) {
    if (c->flush_posted) return;
    c->flush_posted = true;
    asio::post(ex, [weak = std::weak_ptr<ConnState>(c)] {
      auto c = weak.lock();
      if (!c) return;
      c->flush_posted = false;
      if (auto core = c->core.lock()) core->service(c);
    });
  }

  void remove(std::shared_ptr<ConnState> c) {
    c->removed = true;
    c->timer.cancel();
    c->signal.notify();
    for (const auto& cid : c->q->cids()) {
      auto it = by_cid.find(cid);
      if (it != by_cid.end() && it->second == c.get()) by_cid.erase(it);
    }
    conns.erase(c.get());
  }

  // ---- receiving ----

  void handle_datagram(std::span<const uint8_t> data, const NetAddr& local, const NetAddr& remote,
                       const std::optional<EndpointId>& relayed_from) {
    try {
      route_datagram(data, local, remote, relayed_from);
    } catch (const std::exception&) {
      // One bad datagram must not stop the receive loop.
    }
  }

  void route_datagram(std::span<const uint8_t> data, const NetAddr& local, const NetAddr& remote,
                      const std::optional<EndpointId>& relayed_from) {
    std::string dcid;
    bool may_open = false;
    if (!detail::QuicConn::datagram_cid(data, dcid, may_open)) return;
    uint64_t now = now_ns();
    auto it = by_cid.find(dcid);
    if (it != by_cid.end()) {
      auto c = conns.at(it->second);
      c->q->feed(data, local, remote, now);
      touch(c);
      return;
    }
    if (!may_open || closed) return;
    size_t handshaking = 0;
    for (const auto& [ptr, state] : conns) handshaking += state->q->established() ? 0 : 1;
    if (handshaking >= kMaxHandshaking) return;
    auto c = new_state();
    c->q = detail::QuicConn::accept(*tls, hooks(c.get()), local, remote, data, alpns, relayed_from, settings());
    if (!c->q) return;
    conns[c.get()] = c;
    c->q->feed(data, local, remote, now);
    touch(c);
  }

  void touch(const std::shared_ptr<ConnState>& c) {
    if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
  }

  void service_touched() {
    auto list = std::move(touched);
    touched.clear();
    for (auto& c : list) service(c);
  }

  static asio::awaitable<void> recv_loop(std::shared_ptr<EndpointCore> self) {
    // With receive offload the kernel hands over runs of datagrams as one buffer plus the
    // segment size; without it each slot holds one datagram.
    constexpr size_t kSlots = 16;
    constexpr size_t kSlotSize = 65536;
    std::vector<uint8_t> buffers(kSlots * kSlotSize);
    std::array<mmsghdr, kSlots> msgs{};
    std::array<iovec, kSlots> iovs{};
    std::array<sockaddr_storage, kSlots> from{};
    struct Control {
      alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
    };
    std::array<Control, kSlots> controls{};
    for (;;) {
      boost::system::error_code ec;
      co_await self->sock.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (self->closed || !self->sock.is_open()) co_return;
      if (ec) continue;
      // Take whatever is queued (in batches) before answering, so one flush covers many packets.
      for (int round = 0; round < 16; ++round) {
        for (size_t i = 0; i < kSlots; ++i) {
          iovs[i] = {buffers.data() + i * kSlotSize, kSlotSize};
          msgs[i].msg_hdr = {};
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_control = controls[i].bytes;
          msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        }
        int got = recvmmsg(self->sock.native_handle(), msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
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
          const uint8_t* base = buffers.data() + static_cast<size_t>(i) * kSlotSize;
          for (size_t off = 0; off < msgs[i].msg_len; off += segment) {
            size_t len = std::min(segment, static_cast<size_t>(msgs[i].msg_len) - off);
            self->handle_datagram({base + off, len}, self->local_udp, remote, std::nullopt);
          }
        }
        // Answer (acknowledge) each batch before reading the next, so the sender keeps going.
        self->service_touched();
        if (static_cast<size_t>(got) < kSlots) break;
      }
      self->service_touched();
    }
  }

  // Datagrams for UDP collected during a flush and sent with one system call.
  struct TxSlot {
    std::array<uint8_t, detail::kMaxDatagram> data;
    size_t len = 0;
    NetAddr to;
  };
  std::vector<TxSlot> tx = std::vector<TxSlot>(64);
  size_t tx_count = 0;

  bool gso = true;  // segmentation offload: one system call and one route lookup per burst

  // Sends slots [from, from+count), all to one address with equal sizes except maybe the last,
  // as one segmented datagram. Returns false when the kernel refuses segmentation.
  bool send_segmented(size_t from, size_t count) {
    std::array<iovec, 64> iovs;
    for (size_t i = 0; i < count; ++i) iovs[i] = {tx[from + i].data.data(), tx[from + i].len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &tx[from].to.storage;
    msg.msg_namelen = tx[from].to.len;
    msg.msg_iov = iovs.data();
    msg.msg_iovlen = count;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(tx[from].len);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    for (int stalls = 0;; ++stalls) {
      ssize_t rv = sendmsg(sock.native_handle(), &msg, 0);
      if (rv >= 0) return true;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && stalls < 5) {
        pollfd pfd{sock.native_handle(), POLLOUT, 0};
        poll(&pfd, 1, 10);
        continue;
      }
      if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) return false;
      return true;  // other errors are losses for QUIC to repair
    }
  }

  void flush_tx() {
    size_t done = 0;
    if (gso) {
      // Runs of equal-sized datagrams to one address go out as one segmented send.
      while (done < tx_count) {
        size_t run = 1;
        // The kernel takes at most 64 segments and one UDP datagram's worth of bytes per send.
        size_t max_run = std::min<size_t>(64, 65000 / std::max<size_t>(tx[done].len, 1));
        while (done + run < tx_count && run < max_run && tx[done + run].to == tx[done].to &&
               tx[done + run - 1].len == tx[done].len && tx[done + run].len <= tx[done].len) {
          ++run;
        }
        if (run == 1) break;
        if (!send_segmented(done, run)) {
          gso = false;
          break;
        }
        done += run;
      }
    }
    int stalls = 0;
    while (done < tx_count && sock.is_open()) {
      std::array<mmsghdr, 64> msgs{};
      std::array<iovec, 64> iovs{};
      size_t n = tx_count - done;
      for (size_t i = 0; i < n; ++i) {
        TxSlot& slot = tx[done + i];
        iovs[i] = {slot.data.data(), slot.len};
        msgs[i].msg_hdr.msg_name = &slot.to.storage;
        msgs[i].msg_hdr.msg_namelen = slot.to.len;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int sent = sendmmsg(sock.native_handle(), msgs.data(), static_cast<unsigned>(n), 0);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stalls++ < 5) {
        pollfd pfd{sock.native_handle(), POLLOUT, 0};
        poll(&pfd, 1, 10);  // the send buffer drains within microseconds on a live host
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ++done;  // e.g. unreachable: skip this one, QUIC repairs the loss
        continue;
      }
      break;
    }
    tx_count = 0;
  }

  // ---- relays ----

  NetAddr label_for(size_t relay, const EndpointId& peer) {
    auto key = std::make_pair(relay, peer);
    auto it = peer_label.find(key);
    if (it != peer_label.end()) return it->second;
    NetAddr label = label_addr(next_label++);
    peer_label[key] = label;
    label_peer[addr_key(label)] = key;
    return label;
  }

  RelayLink* home() const {
    for (const auto& link : relays) {
      if (link->online) return link.get();
    }
    return nullptr;
  }

  void relay_lost(RelayLink& link, const std::string& why) {
    bool was_online = link.online;
    link.online = false;
    link.outq.clear();
    link.out_bytes = 0;
    link.last_error = why;
    if (link.io) link.io->close();
    link.out_signal.notify();
    if (was_online) ep_signal.notify();
    // Connections that run through this relay cannot continue.
    std::vector<std::shared_ptr<ConnState>> affected;
    for (const auto& [ptr, c] : conns) {
      auto it = label_peer.find(addr_key(c->q->remote()));
      if (it != label_peer.end() && it->second.first == link.index) affected.push_back(c);
    }
    for (auto& c : affected) {
      c->q->abandon({CloseInfo::Kind::LocalError, 0, fmt::format("relay connection lost ({})", why)});
      service(c);
    }
  }

  static asio::awaitable<void> relay_writer(std::shared_ptr<EndpointCore> self, RelayLink* link, uint64_t session) {
    std::vector<uint8_t> batch;
    // Once the endpoint is closed, what is still queued (its close packets) goes out first.
    while ((!self->closed || !link->outq.empty()) && link->session == session && link->io) {
      if (link->outq.empty()) {
        co_await link->out_signal.wait();
        continue;
      }
      batch.clear();
      while (!link->outq.empty() && batch.size() < 256 * 1024) {
        auto& frame = link->outq.front();
        batch.insert(batch.end(), frame.begin(), frame.end());
        link->out_bytes -= frame.size();
        link->outq.pop_front();
      }
      try {
        co_await link->io->write(asio::buffer(batch));
      } catch (const std::exception&) {
        co_return;  // the reader notices the broken connection
      }
    }
  }

  asio::awaitable<void> relay_session(RelayLink& link) {
    auto self = shared_from_this();
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(link.url.host, std::to_string(link.url.port), asio::use_awaitable);
    tcp::socket socket(ex);
    co_await async::with_timeout(asio::async_connect(socket, results, asio::use_awaitable), kRelayConnectTimeout,
                          "connecting to the relay timed out");
    socket.set_option(tcp::no_delay(true));
    if (link.url.tls) {
      auto io = std::make_unique<TlsIo>(std::move(socket), ssl_ctx);
      io->stream.set_verify_mode(asio::ssl::verify_peer);
      io->stream.set_verify_callback(asio::ssl::host_name_verification(link.url.host));
      SSL_set_tlsext_host_name(io->stream.native_handle(), link.url.host.c_str());
      co_await io->stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      link.io = std::move(io);
    } else {
      link.io = std::make_unique<TcpIo>(std::move(socket));
    }
    std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n",
                                      relay::kPath, link.url.host, link.url.port, relay::kUpgrade);
    if (link.node.token) request += fmt::format("Authorization: Bearer {}\r\n", *link.node.token);
    request += "\r\n";
    co_await link.io->write(asio::buffer(request));

    // Response head, then frames.
    std::vector<uint8_t> buf;
    std::vector<uint8_t> chunk(65536);
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      size_t n = co_await link.io->read_some(asio::buffer(chunk));
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
      std::string_view view(reinterpret_cast<const char*>(buf.data()), buf.size());
      head_end = view.find("\r\n\r\n");
      if (head_end == std::string::npos && buf.size() > relay::kMaxHeaderBytes) fail("relay sent an oversized answer");
    }
    std::string head(reinterpret_cast<const char*>(buf.data()), head_end);
    buf.erase(buf.begin(), buf.begin() + static_cast<long>(head_end + 4));
    std::string status_line = head.substr(0, head.find("\r\n"));
    if (status_line.rfind("HTTP/1.1 101", 0) != 0) {
      if (status_line.find(" 401") != std::string::npos) fail("relay refused the access token ({})", status_line);
      fail("relay refused the connection ({})", status_line);
    }

    size_t pos = 0;
    auto next_frame = [&](relay::Frame& type, std::span<const uint8_t>& payload) -> bool {
      if (buf.size() - pos < 3) return false;
      size_t len = static_cast<size_t>(buf[pos + 1]) << 8 | buf[pos + 2];
      if (len > relay::kMaxPayload) fail("relay sent an oversized frame");
      if (buf.size() - pos < 3 + len) return false;
      type = static_cast<relay::Frame>(buf[pos]);
      payload = {buf.data() + pos + 3, len};
      pos += 3 + len;
      return true;
    };
    auto fill = [&]() -> asio::awaitable<void> {
      if (pos > 0) {
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(pos));
        pos = 0;
      }
      size_t n = co_await link.io->read_some(asio::buffer(chunk));
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
    };

    relay::Frame type{};
    std::span<const uint8_t> payload;
    bool registered = false;
    while (!registered) {
      while (!next_frame(type, payload)) co_await fill();
      if (type == relay::Frame::Challenge && payload.size() == 32) {
        auto message = relay::challenge_message(std::span<const uint8_t, 32>(payload.data(), 32));
        auto sig = key.sign(message);
        auto frame = relay::encode(relay::Frame::Register, key.public_key().bytes, sig);
        co_await link.io->write(asio::buffer(frame));
      } else if (type == relay::Frame::Registered) {
        registered = true;
      } else if (type == relay::Frame::Error) {
        fail("relay refused the registration: {}", std::string(payload.begin(), payload.end()));
      } else {
        fail("relay broke the protocol");
      }
    }
    link.online = true;
    ++link.session;
    ep_signal.notify();
    asio::co_spawn(ex, relay_writer(self, &link, link.session), asio::detached);
    for (;;) {
      while (next_frame(type, payload)) {
        if (type == relay::Frame::Recv && payload.size() > 32) {
          EndpointId src;
          std::memcpy(src.bytes.data(), payload.data(), 32);
          handle_datagram(payload.subspan(32), relay_local, label_for(link.index, src), src);
        } else if (type == relay::Frame::Error) {
          fail("relay closed the connection: {}", std::string(payload.begin(), payload.end()));
        }
      }
      service_touched();
      co_await fill();
      if (closed) co_return;
    }
  }

  // Tries the direct addresses one after another until the connection runs on one of them.
  static asio::awaitable<void> move_to_direct(std::shared_ptr<EndpointCore> self, std::weak_ptr<ConnState> weak,
                                              std::vector<NetAddr> targets) {
    for (const auto& target : targets) {
      auto c = weak.lock();
      if (!c || c->removed || c->q->is_closed() || self->closed) co_return;
      if (!c->q->migrate(self->local_udp, target, now_ns())) continue;
      self->service(c);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      asio::steady_timer timer(self->ex, deadline);
      while (c->q->path_result() == detail::QuicConn::PathResult::Pending && !c->removed && !c->q->is_closed() &&
             std::chrono::steady_clock::now() < deadline) {
        using namespace asio::experimental::awaitable_operators;
        boost::system::error_code ec;
        co_await (c->signal.wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
      }
      if (c->q->path_result() == detail::QuicConn::PathResult::Succeeded) co_return;
    }
  }

  static asio::awaitable<void> run_relay(std::shared_ptr<EndpointCore> self, RelayLink* link) {
    auto backoff = std::chrono::milliseconds(250);
    while (!self->closed) {
      std::string why;
      try {
        co_await async::with_timeout(self->relay_session(*link), std::chrono::hours(24 * 365));
      } catch (const Error& e) {
        why = e.message();
      } catch (const std::exception& e) {
        why = e.what();
      }
      if (self->closed) break;
      if (link->online) backoff = std::chrono::milliseconds(250);
      self->relay_lost(*link, why.empty() ? "closed" : why);
      asio::steady_timer wait(self->ex, backoff);
      boost::system::error_code ec;
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
  }
};

// ---- handles ----

ConnHandle::~ConnHandle() {
  auto core = state->core.lock();
  if (!core || state->removed) return;
  state->released = true;
  core->post_service(state);
}

BiStream::Handle::~Handle() {
  auto& state = conn->state;
  if (state->removed) return;
  state->q->stream_release(sid);
  if (auto core = state->core.lock()) core->post_service(state);
}

namespace {

ConnState& state_of(const std::shared_ptr<ConnHandle>& h) {
  if (!h) throw Error("connection handle is empty");
  return *h->state;
}

[[noreturn]] void throw_closed(const ConnState& c) {
  Error e(c.q->close_info() ? c.q->close_info()->text() : std::string("endpoint closed"));
  e.context("connection lost");
  throw e;
}

}  // namespace

// ---- streams ----

asio::awaitable<size_t> BiStream::read_some(std::span<uint8_t> out) {
  auto& c = state_of(handle_ ? handle_->conn : nullptr);
  auto self = handle_;
  for (;;) {
    size_t n = c.q->stream_read(self->sid, out);
    if (n > 0) {
      if (auto core = c.core.lock()) core->post_service(self->conn->state);
      co_return n;
    }
    if (out.empty() || c.q->stream_at_end(self->sid)) co_return 0;
    if (auto code = c.q->stream_reset_code(self->sid)) fail("stream reset by peer: error {}", *code);
    if (c.q->is_closed() || c.removed) throw_closed(c);
    co_await c.signal.wait();
  }
}

asio::awaitable<void> BiStream::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    size_t n = co_await read_some(out.subspan(done));
    if (n == 0) fail("stream finished early ({} of {} bytes read)", done, out.size());
    done += n;
  }
}

asio::awaitable<std::vector<uint8_t>> BiStream::read_to_end(size_t limit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(64 * 1024);
  for (;;) {
    size_t n = co_await read_some(chunk);
    if (n == 0) co_return out;
    if (out.size() + n > limit) fail("stream longer than {} bytes", limit);
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
  }
}

asio::awaitable<void> BiStream::write_all(std::span<const uint8_t> data) {
  auto& c = state_of(handle_ ? handle_->conn : nullptr);
  auto self = handle_;
  while (!data.empty()) {
    if (c.q->is_closed() || c.removed) throw_closed(c);
    if (auto code = c.q->stream_stopped(self->sid)) fail("stream stopped by peer: error {}", *code);
    size_t n = c.q->stream_write(self->sid, data);
    if (n > 0) {
      data = data.subspan(n);
      if (auto core = c.core.lock()) core->post_service(self->conn->state);
      continue;
    }
    co_await c.signal.wait();
  }
}

void BiStream::finish() {
  auto& c = state_of(handle_ ? handle_->conn : nullptr);
  c.q->stream_finish(handle_->sid);
  if (auto core = c.core.lock()) core->post_service(handle_->conn->state);
}

// ---- connections ----

EndpointId Connection::remote_id() const { return *state_of(handle_).q->peer(); }
std::string Connection::alpn() const { return state_of(handle_).q->alpn(); }
bool Connection::is_relayed() const { return state_of(handle_).q->remote().is_v6(); }

asio::awaitable<BiStream> Connection::open_bi() {
  auto& c = state_of(handle_);
  for (;;) {
    if (c.q->is_closed() || c.removed) throw_closed(c);
    if (auto sid = c.q->open_bidi()) {
      BiStream s(std::make_shared<BiStream::Handle>(handle_, *sid));
      s.sid_ = *sid;
      co_return s;
    }
    co_await c.signal.wait();
  }
}

asio::awaitable<BiStream> Connection::accept_bi() {
  auto& c = state_of(handle_);
  for (;;) {
    if (auto sid = c.q->take_incoming()) {
      BiStream s(std::make_shared<BiStream::Handle>(handle_, *sid));
      s.sid_ = *sid;
      co_return s;
    }
    if (c.q->is_closed() || c.removed) throw_closed(c);
    co_await c.signal.wait();
  }
}

void Connection::close(uint64_t code, const std::string& reason) {
  auto& c = state_of(handle_);
  if (c.removed) return;
  c.q->close(code, reason);
  if (auto core = c.core.lock()) core->service(handle_->state);
}

asio::awaitable<CloseInfo> Connection::closed() {
  auto& c = state_of(handle_);
  auto keep = handle_;
  while (!c.q->is_closed() && !c.removed) co_await c.signal.wait();
  if (c.q->close_info()) co_return *c.q->close_info();
  co_return CloseInfo{CloseInfo::Kind::LocalError, 0, "endpoint closed"};
}

std::optional<CloseInfo> Connection::close_reason() const { return state_of(handle_).q->close_info(); }

// ---- endpoint ----

Endpoint Endpoint::bind(const asio::any_io_executor& ex, EndpointConfig config) {
  Endpoint ep;
  ep.core_ = std::make_shared<EndpointCore>(ex, std::move(config));
  auto& core = *ep.core_;
  core.tls = std::make_unique<detail::TlsIdentity>(core.key);
  udp::endpoint target = core.cfg.bind_addr_v4.value_or(udp::endpoint(asio::ip::address_v4::any(), 0));
  if (!target.address().is_v4()) fail("the bind address {} is not IPv4", socket_addr_text(target));
  core.sock.open(udp::v4());
  boost::system::error_code ec;
  core.sock.bind(target, ec);
  if (ec && target.port() != 0) {
    core.sock.bind(udp::endpoint(target.address(), 0), ec);
  }
  if (ec) {
    Error e(ec.message());
    e.context(fmt::format("binding UDP socket {}", socket_addr_text(target)));
    throw e;
  }
  core.sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  core.sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  int on = 1;
  setsockopt(core.sock.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);  // best effort
  core.local_udp = NetAddr::from(core.sock.local_endpoint());

  switch (core.cfg.relay_mode) {
    case RelayMode::Disabled: break;
    case RelayMode::Default: core.notes.push_back(kNoPublicRelays); break;
    case RelayMode::Custom:
      for (const auto& pem : core.cfg.extra_roots_pem) {
        core.ssl_ctx.add_certificate_authority(asio::buffer(pem), ec);
        if (ec) fail("adding a trusted root certificate: {}", ec.message());
      }
      core.ssl_ctx.set_default_verify_paths(ec);
      for (size_t i = 0; i < core.cfg.relays.size(); ++i) {
        core.relays.push_back(std::make_unique<RelayLink>(ex, core.cfg.relays[i], i));
      }
      break;
  }
  asio::co_spawn(ex, EndpointCore::recv_loop(ep.core_), asio::detached);
  for (auto& link : core.relays) asio::co_spawn(ex, EndpointCore::run_relay(ep.core_, link.get()), asio::detached);
  return ep;
}

EndpointId Endpoint::id() const { return core_->key.public_key(); }
const SecretKey& Endpoint::secret_key() const { return core_->key; }
const std::vector<std::string>& Endpoint::notes() const { return core_->notes; }
bool Endpoint::is_closed() const { return core_->closed; }

std::vector<udp::endpoint> Endpoint::bound_sockets() const {
  if (!core_->sock.is_open()) return {};
  return {core_->sock.local_endpoint()};
}

std::optional<std::string> Endpoint::home_relay() const {
  if (auto* link = core_->home()) return link->node.url;
  return std::nullopt;
}

EndpointAddr Endpoint::addr() const {
  EndpointAddr out;
  out.id = id();
  if (auto url = home_relay()) out.relay_urls.push_back(*url);
  if (!core_->sock.is_open()) return out;
  udp::endpoint local = core_->sock.local_endpoint();
  if (!local.address().is_unspecified()) {
    out.ip_addrs.push_back(local);
    return out;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    out.ip_addrs.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), local.port());
  }
  freeifaddrs(list);
  // Non-loopback addresses first: they are the ones other machines can use.
  std::stable_partition(out.ip_addrs.begin(), out.ip_addrs.end(),
                        [](const udp::endpoint& ep) { return !ep.address().is_loopback(); });
  return out;
}

asio::awaitable<void> Endpoint::online() {
  auto core = core_;
  if (core->cfg.relay_mode == RelayMode::Disabled) {
    throw Error("relays are turned off; this endpoint connects over direct addresses only");
  }
  if (core->cfg.relay_mode == RelayMode::Default) throw Error(kNoPublicRelays);
  if (core->relays.empty()) throw Error("no relay servers are configured");
  for (;;) {
    if (core->closed) throw Error("endpoint closed");
    if (core->home()) co_return;
    co_await core->ep_signal.wait();
  }
}

void Endpoint::set_alpns(std::vector<std::string> alpns) { core_->alpns = std::move(alpns); }

namespace {

// Waits until `c` is established (true), closed (false) or `deadline` passes (false).
asio::awaitable<bool> wait_established(std::shared_ptr<ConnState> c, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(c->timer.get_executor(), deadline);
  for (;;) {
    if (c->q->established() && !c->q->is_closed()) co_return true;
    if (c->q->is_closed() || c->removed) co_return false;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    boost::system::error_code ec;
    co_await (c->signal.wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  }
}

}  // namespace

asio::awaitable<Connection> Endpoint::connect(EndpointAddr addr, std::string alpn, std::vector<std::string> extra) {
  auto core = core_;
  if (core->closed) throw Error("endpoint closed");
  std::vector<std::string> alpns{alpn};
  alpns.insert(alpns.end(), extra.begin(), extra.end());

  struct Candidate {
    NetAddr remote;
    std::string what;
  };
  std::vector<Candidate> candidates;
  for (const auto& ip : addr.ip_addrs) {
    if (ip.address().is_v4()) candidates.push_back({NetAddr::from(ip), socket_addr_text(ip)});
  }
  RelayLink* via = nullptr;
  for (const auto& url : addr.relay_urls) {
    for (auto& link : core->relays) {
      if (!via && link->online && link->node.url == url) via = link.get();
    }
  }
  if (!via) via = core->home();
  // With a relay at hand, start there (it works whatever the network) and move to a direct
  // address afterwards when one answers.
  std::vector<NetAddr> direct_later;
  if (via) {
    for (const auto& c : candidates) direct_later.push_back(c.remote);
    candidates.clear();
    candidates.push_back({core->label_for(via->index, addr.id), "relay " + via->node.url});
  }
  if (candidates.empty()) {
    Error e(core->relays.empty() ? "no direct address is known and no relay is in use"
                                 : "no direct address is known and no relay is connected");
    e.context(fmt::format("cannot reach {}", addr.id.fmt_short()));
    throw e;
  }

  std::string last_error;
  for (size_t i = 0; i < candidates.size(); ++i) {
    bool more = i + 1 < candidates.size();
    auto c = core->new_state();
    const NetAddr& local = candidates[i].remote.is_v6() ? core->relay_local : core->local_udp;
    c->q = detail::QuicConn::connect(*core->tls, core->hooks(c.get()), local, candidates[i].remote, addr.id, alpns,
                                     core->settings());
    core->conns[c.get()] = c;
    auto handle = std::make_shared<ConnHandle>(c);
    core->service(c);
    auto limit = more ? core->cfg.direct_attempt : core->cfg.handshake_timeout + std::chrono::seconds(1);
    bool ok = co_await wait_established(c, std::chrono::steady_clock::now() + limit);
    if (ok) {
      if (!direct_later.empty()) {
        asio::co_spawn(core->ex, EndpointCore::move_to_direct(core, c, std::move(direct_later)), asio::detached);
      }
      co_return Connection(handle);
    }
    if (c->q->close_info()) {
      last_error = c->q->close_info()->text();
    } else {
      last_error = fmt::format("no answer via {}", candidates[i].what);
      c->q->abandon({CloseInfo::Kind::TimedOut, 0, "timed out"});
      core->service(c);
    }
  }
  Error e(last_error);
  e.context(fmt::format("connecting to {}", addr.id.fmt_short()));
  throw e;
}

asio::awaitable<Connection> Endpoint::accept() {
  auto core = core_;
  for (;;) {
    if (core->closed) throw Error("endpoint closed");
    if (!core->incoming.empty()) {
      auto c = core->incoming.front();
      core->incoming.pop_front();
      co_return Connection(std::make_shared<ConnHandle>(c));
    }
    co_await core->ep_signal.wait();
  }
}

asio::awaitable<void> Endpoint::close() {
  auto core = core_;
  if (core->closed) co_return;
  core->closed = true;
  core->incoming.clear();
  std::vector<std::shared_ptr<ConnState>> all;
  for (auto& [ptr, c] : core->conns) all.push_back(c);
  for (auto& c : all) {
    c->q->close(0, "");
    core->service(c);
  }
  // Let close frames queued for relays go out.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  for (auto& link : core->relays) {
    while (link->online && !link->outq.empty() && std::chrono::steady_clock::now() < until) {
      asio::steady_timer t(core->ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  for (auto& [ptr, c] : core->conns) {
    c->removed = true;
    c->timer.cancel();
    c->signal.notify();
  }
  core->conns.clear();
  core->by_cid.clear();
  for (auto& link : core->relays) {
    link->online = false;
    if (link->io) link->io->close();
    link->out_signal.notify();
  }
  boost::system::error_code ec;
  core->sock.close(ec);
  core->ep_signal.notify();
}

// ---- router ----

struct Router::State {
  Endpoint endpoint;
  std::map<std::string, Handler> handlers;
  bool stopped = false;
};

Router::Builder& Router::Builder::accept(std::string alpn, Handler handler) {
  handlers_.emplace_back(std::move(alpn), std::move(handler));
  return *this;
}

namespace {

asio::awaitable<void> run_handler(Router::Handler handler, Connection conn) {
  try {
    co_await handler(conn);
  } catch (const std::exception&) {
    // A failing handler ends only its own connection.
  }
}

}  // namespace

Router Router::Builder::spawn() {
  Router router;
  router.state_ = std::make_shared<State>();
  router.state_->endpoint = endpoint_;
  std::vector<std::string> names;
  for (auto& [name, handler] : handlers_) {
    if (!router.state_->handlers.count(name)) names.push_back(name);
    router.state_->handlers[name] = handler;
  }
  endpoint_.set_alpns(names);
  auto state = router.state_;
  auto ex = endpoint_.core()->ex;
  asio::co_spawn(
      ex,
      [](std::shared_ptr<State> state, asio::any_io_executor ex) -> asio::awaitable<void> {
        for (;;) {
          Connection conn;
          try {
            conn = co_await state->endpoint.accept();
          } catch (const std::exception&) {
            co_return;
          }
          if (state->stopped) co_return;
          auto it = state->handlers.find(conn.alpn());
          if (it == state->handlers.end()) {
            conn.close(0, "unknown protocol");
            continue;
          }
          asio::co_spawn(ex, run_handler(it->second, conn), asio::detached);
        }
      }(state, ex),
      asio::detached);
  return router;
}

const Endpoint& Router::endpoint() const { return state_->endpoint; }

asio::awaitable<void> Router::shutdown() {
  auto state = state_;
  state->stopped = true;
  state->endpoint.set_alpns({});
  co_await state->endpoint.close();
}

}  // namespace qb::p2p
