// The QUIC connection engine: one object per connection, driven by the endpoint with
// datagrams in, datagrams out and a timer. This is the only place that talks to the QUIC and
// TLS libraries; everything else in the module sees this interface.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/identity.hpp"

struct ngtcp2_conn;
struct gnutls_session_int;

namespace qb::p2p::detail {

// Every connection id this endpoint issues has this length, so short headers can be routed.
inline constexpr size_t kCidLen = 18;
// Largest QUIC datagram we send on a path not known to take more (ConnSettings::max_datagram);
// relays must carry this much.
inline constexpr size_t kMaxDatagram = 1452;

// A path end as the QUIC engine sees it: a real UDP address (IPv4), or a synthetic IPv6
// label standing for "this peer, through a relay" (never handed to the socket).
struct NetAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  static NetAddr from(const boost::asio::ip::udp::endpoint& ep);
  boost::asio::ip::udp::endpoint to_endpoint() const;
  bool is_v6() const { return storage.ss_family == AF_INET6; }
  bool operator==(const NetAddr& other) const;
};

// Monotonic nanoseconds, the one clock of the engine.
uint64_t now_ns();

// The TLS credential of one endpoint: a self-signed Ed25519 certificate for its key.
class TlsIdentity {
 public:
  explicit TlsIdentity(const SecretKey& key);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  void* credentials() const { return cred_; }

 private:
  void* cred_ = nullptr;  // gnutls_certificate_credentials_t
};

// How a connection ended, as the caller sees it.
struct CloseInfo {
  enum class Kind { LocallyClosed, ApplicationClosed, TransportError, TimedOut, LocalError, Reset };
  Kind kind = Kind::LocalError;
  uint64_t code = 0;
  std::string reason;
  // One line: "closed by peer: 2 (not paired)", "timed out", "connection lost: ...".
  std::string text() const;
};

struct ConnSettings {
  uint64_t idle_timeout_ns = 30'000'000'000ull;
  uint64_t handshake_timeout_ns = 10'000'000'000ull;
  uint64_t keep_alive_ns = 0;
  // The largest datagram the connection's first path carries whole: more than kMaxDatagram only
  // where that path is known to take it (this host's loopback). Other paths get kMaxDatagram.
  size_t max_datagram = kMaxDatagram;
};

struct ConnHooks {
  std::function<void(const std::string& cid)> add_cid;
  std::function<void(const std::string& cid)> remove_cid;
};

// Sends one datagram to `remote`.
using SendFn = std::function<void(const uint8_t* data, size_t len, const NetAddr& remote)>;
// Where the next datagram of up to `capacity` bytes is to be written; SendFn then receives that
// same pointer, so a sender that hands out its own queue slots need not copy.
using BufferFn = std::function<uint8_t*(size_t capacity)>;

struct ConnRef;

class QuicConn {
 public:
  // A new outgoing connection to the peer `expected` at `remote`, offering `alpns` in order.
  static std::unique_ptr<QuicConn> connect(const TlsIdentity& tls, ConnHooks hooks, const NetAddr& local,
                                           const NetAddr& remote, const EndpointId& expected,
                                           const std::vector<std::string>& alpns, const ConnSettings& settings);
  // A new incoming connection from a first datagram (not yet read: call feed with it), or null
  // when the datagram cannot start one. Only `alpns` are accepted; `expected` pins the peer when
  // its identity is already known (relayed packets name their sender).
  static std::unique_ptr<QuicConn> accept(const TlsIdentity& tls, ConnHooks hooks, const NetAddr& local,
                                          const NetAddr& remote, std::span<const uint8_t> datagram,
                                          const std::vector<std::string>& alpns,
                                          const std::optional<EndpointId>& expected, const ConnSettings& settings);
  // The destination connection id of a datagram; false when it is not a QUIC packet. `is_initial`
  // is set for long-header packets that may open a connection.
  static bool datagram_cid(std::span<const uint8_t> datagram, std::string& dcid, bool& may_open);

  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // Feeds one received datagram.
  void feed(std::span<const uint8_t> datagram, const NetAddr& local, const NetAddr& remote, uint64_t now);
  // Writes what can go out now through `send`, at most `max_packets` datagrams; returns true
  // when it stopped at that bound with more to send (call again after letting input in).
  // Datagrams are built in `buffer()` when given, else on the stack (then none is larger than
  // kMaxDatagram).
  bool flush(uint64_t now, const SendFn& send, int max_packets = 1 << 20, const BufferFn& buffer = {});
  // The next deadline (now_ns clock), UINT64_MAX for none.
  uint64_t expiry() const;
  void handle_expiry(uint64_t now);

  bool is_server() const { return server_; }
  // The largest datagram this connection sends (ConnSettings::max_datagram).
  size_t max_datagram() const { return max_datagram_; }
  // Handshake done and (client) confirmed by the server: the peer accepted us.
  bool established() const { return established_; }
  // Closed (or closing): no further stream work; close_info() says why.
  bool is_closed() const { return close_.has_value(); }
  const std::optional<CloseInfo>& close_info() const { return close_; }
  // The connection can be dropped: closing/draining period over.
  bool finished(uint64_t now) const;
  // The peer's verified key (set once the handshake has seen it).
  const std::optional<EndpointId>& peer() const { return peer_; }
  const std::string& alpn() const { return alpn_; }
  // The remote end of the current path.
  NetAddr remote() const;
  // Connection ids currently routed to this connection.
  const std::vector<std::string>& cids() const { return cids_; }

  // Closes with an application code and reason; the peer sees both.
  void close(uint64_t code, const std::string& reason);
  // Ends the connection locally with `info` without a packet (e.g. its path is gone).
  void abandon(CloseInfo info);

  // Opens a bidirectional stream; nullopt while the peer allows no more.
  std::optional<int64_t> open_bidi();
  // The next stream the peer opened, if any.
  std::optional<int64_t> take_incoming();

  // Copies up to out.size() received bytes; extends flow control by what was taken.
  size_t stream_read(int64_t sid, std::span<uint8_t> out);
  size_t stream_readable(int64_t sid) const;
  // The peer finished the stream and every byte was read.
  bool stream_at_end(int64_t sid) const;
  // The peer's reset code, if it reset the stream (or stopped our reading side).
  std::optional<uint64_t> stream_reset_code(int64_t sid) const;
  // Whether the input of `sid` changed (bytes, their end, a reset) since the last
  // clear_input_changes(): only such a stream's waiting reader can go on.
  bool input_changed(int64_t sid) const;
  void clear_input_changes() { input_changed_.clear(); }
  // Queues up to data.size() bytes (bounded buffer); returns how many were taken.
  size_t stream_write(int64_t sid, std::span<const uint8_t> data);
  // As stream_write, but without a copy: the bytes are lent, and the caller keeps them alive and
  // unchanged until stream_lent() is 0 (the library reads a sent byte again to resend it until
  // the peer acknowledges it).
  size_t stream_lend(int64_t sid, std::span<const uint8_t> data);
  // Lent bytes the engine still holds (sent and unacknowledged, or unsent); 0 once the
  // connection is closing, as nothing reads them then.
  size_t stream_lent(int64_t sid) const;
  // Lent bytes not yet sent (the others wait for their acknowledgement).
  size_t stream_lent_unsent(int64_t sid) const;
  // How far the sending side of the stream got, in bytes.
  uint64_t stream_sent(int64_t sid) const;
  // Copies the lent bytes not yet sent; those sent stay lent until acknowledged.
  void stream_take_back(int64_t sid);
  // Ends the sending side at once (the peer sees a reset with `code`): the library lets go of
  // every byte not yet acknowledged, lent ones included, and later writes are refused.
  void stream_reset_lent(int64_t sid, uint64_t code);
  // Bytes sent and not yet acknowledged or declared lost, over the connection.
  uint64_t bytes_in_flight() const;
  // Queues the end of the sending side.
  void stream_finish(int64_t sid);
  // The peer stopped reading this stream (our writes are pointless); its code.
  std::optional<uint64_t> stream_stopped(int64_t sid) const;
  // The caller is done with the stream: unread input is refused, queued output still goes out.
  void stream_release(int64_t sid);
  // Starts moving a client connection to the path local -> remote; the switch happens once the
  // peer answers on it. False when the move cannot start (server side, not confirmed, no spare
  // connection id). path_result() then reports the outcome.
  bool migrate(const NetAddr& local, const NetAddr& remote, uint64_t now);
  enum class PathResult { None, Pending, Succeeded, Failed };
  PathResult path_result() const { return path_result_; }

  // Bytes queued but not yet acknowledged, over all streams.
  size_t unacked_bytes() const;

  // Engine internals used by the library callbacks.
  struct Stream {
    // A run of queued output: the engine's own copy, or bytes the caller lent (stream_lend).
    struct OutChunk {
      std::vector<uint8_t> owned;
      const uint8_t* bytes = nullptr;
      size_t len = 0;
      bool lent = false;
    };
    std::deque<OutChunk> out;  // unacknowledged output, from offset out_base
    uint64_t out_base = 0;
    uint64_t out_acked = 0;
    uint64_t out_end = 0;
    uint64_t out_sent = 0;
    bool fin_queued = false;
    bool fin_sent = false;
    bool blocked = false;
    std::optional<uint64_t> stopped;
    std::deque<std::vector<uint8_t>> in;
    size_t in_skip = 0;
    size_t in_len = 0;
    bool in_fin = false;
    std::optional<uint64_t> reset;
    bool closed = false;
    bool released = false;
  };
  struct Callbacks;

 private:
  QuicConn() = default;
  void init_session(const TlsIdentity& tls, const std::vector<std::string>& alpns);
  void on_liberr(int rv, uint64_t now);
  void set_closed(CloseInfo info);
  void maybe_erase(int64_t sid);
  void add_cid(const std::string& cid);
  size_t queue_output(int64_t sid, std::span<const uint8_t> data, bool lend);
  static size_t lent_bytes_from(const Stream& st, uint64_t from);
  // The largest datagram to send to `remote`: max_datagram_ on the first path only.
  size_t datagram_limit(const NetAddr& remote) const {
    return max_datagram_ > kMaxDatagram && remote == first_remote_ ? max_datagram_ : kMaxDatagram;
  }
  enum class PendingClose { Application, TlsAlert, LibError };
  PendingClose pending_kind_ = PendingClose::Application;
  int pending_liberr_ = 0;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_int* session_ = nullptr;
  std::unique_ptr<ConnRef> ref_;
  ConnHooks hooks_;
  bool server_ = false;
  bool established_ = false;
  std::optional<EndpointId> expected_;
  std::optional<EndpointId> peer_;
  std::string tls_refusal_;  // why our verify step refused the peer
  std::string alpn_;
  std::vector<std::string> cids_;
  std::map<int64_t, Stream> streams_;
  std::vector<int64_t> input_changed_;  // streams whose input changed, in arrival order
  void note_input_change(int64_t sid) {
    if (input_changed_.empty() || input_changed_.back() != sid) input_changed_.push_back(sid);
  }
  // Input chunks read out, kept for the streams that follow: many short streams would otherwise
  // take a fresh 64 KiB each, and fresh memory costs a page fault per page written.
  std::vector<std::vector<uint8_t>> spare_in_;
  std::vector<uint8_t> new_in_chunk(size_t len);
  std::deque<int64_t> incoming_;
  int64_t next_pick_ = -1;  // round-robin position among streams with output
  std::optional<CloseInfo> close_;
  enum class Phase { Open, Closing, Draining, Dead } phase_ = Phase::Open;
  std::vector<uint8_t> close_packet_;  // our CONNECTION_CLOSE, re-sent while closing
  bool resend_close_ = false;
  bool close_pending_ = false;  // close() called; packet goes out on the next flush
  uint64_t close_code_ = 0;
  std::string close_reason_;
  uint64_t linger_until_ = 0;
  NetAddr local_;
  NetAddr first_remote_;
  size_t max_datagram_ = kMaxDatagram;
  uint64_t last_now_ = 0;
  PathResult path_result_ = PathResult::None;

  friend struct Callbacks;
};

}  // namespace qb::p2p::detail
