// The peer-to-peer endpoint: one UDP socket (IPv4) carrying QUIC connections to peers named by
// their Ed25519 key, optionally reachable through relay servers; connections with
// bidirectional streams; and a router that hands incoming connections to handlers by protocol
// name (ALPN). Everything runs on one executor: call it only from coroutines on that executor
// (use a strand when the io_context has several threads).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/endpoint_addr.hpp"
#include "p2p/identity.hpp"
#include "p2p/quic.hpp"

namespace qb::p2p {

namespace asio = boost::asio;
using detail::CloseInfo;

// One relay server this endpoint may use: its URL (http:// or https://) and access token.
struct RelayNode {
  std::string url;
  std::optional<std::string> token;
};

enum class RelayMode {
  Disabled,  // direct addresses only
  Custom,    // exactly the given relay list
  Default,   // public relays: none are reachable from here, so this is direct-only
};

struct EndpointConfig {
  RelayMode relay_mode = RelayMode::Default;
  std::vector<RelayNode> relays;            // used in Custom mode
  std::vector<std::string> extra_roots_pem;  // extra trusted roots for https relays (PEM text)
  std::optional<SecretKey> secret_key;       // a fresh key when unset
  std::optional<asio::ip::udp::endpoint> bind_addr_v4;  // default 0.0.0.0, any port
  // A peer that sends nothing for this long is gone (a killed process): its connection ends. Longer
  // than the handshake's limit, which names the failure of a connection that never came up.
  std::chrono::milliseconds idle_timeout{15000};
  // A connection quiet for this long is probed, so that a peer that is alive (busy, say, with an
  // import) never looks gone to either side; 0: never.
  std::chrono::milliseconds keep_alive{3000};
  std::chrono::milliseconds handshake_timeout{10000};
  // How long a direct attempt may take before a relay is tried instead.
  std::chrono::milliseconds direct_attempt{1500};
};

// What the default configuration says about itself here.
inline constexpr const char* kNoPublicRelays =
    "no public relay servers are available; this endpoint connects over direct addresses only";

class EndpointCore;
struct ConnState;
struct ConnHandle;
class Connection;

// One direction pair of a bidirectional stream. Reads and writes of one direction must not
// overlap; the two directions are independent.
class BiStream {
 public:
  BiStream() = default;
  // Reads exactly out.size() bytes; throws when the stream ends early, is reset or the
  // connection closes.
  asio::awaitable<void> read_exact(std::span<uint8_t> out);
  // Reads until the peer finishes the stream; throws "stream longer than {limit} bytes" past `limit`.
  asio::awaitable<std::vector<uint8_t>> read_to_end(size_t limit);
  // Reads what is available (waiting for at least one byte); 0 at the end of the stream.
  asio::awaitable<size_t> read_some(std::span<uint8_t> out);
  // Hands every byte to the stream, waiting while flow control holds data back. `data` must stay
  // unchanged until it returns: a large write sends from it while it waits (after it returns the
  // stream holds none of it).
  asio::awaitable<void> write_all(std::span<const uint8_t> data);
  // Ends the sending direction; the peer reads the end after the queued bytes.
  void finish();
  int64_t id() const { return sid_; }
  bool valid() const { return handle_ != nullptr; }

  struct Handle;

 private:
  friend class Connection;
  explicit BiStream(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
  int64_t sid_ = -1;
};

class Connection {
 public:
  Connection() = default;
  // The peer's endpoint id (verified in the handshake).
  EndpointId remote_id() const;
  // The protocol name both sides agreed on.
  std::string alpn() const;
  // Whether packets currently travel through a relay.
  bool is_relayed() const;
  // Opens a stream; the peer sees it once something is written on it.
  asio::awaitable<BiStream> open_bi();
  // Waits for the next stream the peer opens.
  asio::awaitable<BiStream> accept_bi();
  // Closes with an application code and reason; pending stream data is dropped.
  void close(uint64_t code, const std::string& reason);
  // Waits until the connection is closed (by either side or by a failure) and says how.
  asio::awaitable<CloseInfo> closed();
  // How the connection closed, if it has.
  std::optional<CloseInfo> close_reason() const;
  bool valid() const { return handle_ != nullptr; }

 private:
  friend class EndpointCore;
  friend class Endpoint;
  explicit Connection(std::shared_ptr<ConnHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<ConnHandle> handle_;
};

class Endpoint {
 public:
  // Binds the UDP socket (the configured port, else any port when that one is taken; throws on
  // failure) and starts relay connections. The endpoint runs until close(): copies of this
  // handle share it, and dropping them does not stop it.
  static Endpoint bind(const asio::any_io_executor& ex, EndpointConfig config);
  Endpoint() = default;

  EndpointId id() const;
  const SecretKey& secret_key() const;
  std::vector<asio::ip::udp::endpoint> bound_sockets() const;
  // The id with the home relay (when connected) and the direct addresses.
  EndpointAddr addr() const;
  std::optional<std::string> home_relay() const;
  // Waits until the home relay connection is up. Throws at once when relays are off or only
  // the default configuration is set (kNoPublicRelays).
  asio::awaitable<void> online();
  // The same, for a check of the relays rather than a wait for them: gives up as soon as every
  // relay has failed once, and throws "{url}: {why}" for each, joined by "; ".
  asio::awaitable<void> reach_relay();
  // Connects to `addr`, offering `alpn` and then `extra_alpns` in one handshake. Tries direct
  // addresses first, then a relay. Throws with the reason when no attempt succeeds.
  asio::awaitable<Connection> connect(EndpointAddr addr, std::string alpn,
                                      std::vector<std::string> extra_alpns = {});
  // Protocol names accepted from now on (others are refused in the handshake).
  void set_alpns(std::vector<std::string> alpns);
  // Waits for the next accepted connection; throws once the endpoint is closed.
  asio::awaitable<Connection> accept();
  // Closes every connection (code 0), lets the close packets go out and stops all sockets.
  asio::awaitable<void> close();
  bool is_closed() const;
  // Configuration notes (e.g. kNoPublicRelays in the default configuration).
  const std::vector<std::string>& notes() const;

  const std::shared_ptr<EndpointCore>& core() const { return core_; }

 private:
  std::shared_ptr<EndpointCore> core_;
};

// Accepts connections on an endpoint and runs each in a coroutine of its own with the handler
// registered for its protocol name.
class Router {
 public:
  using Handler = std::function<asio::awaitable<void>(Connection)>;
  class Builder {
   public:
    explicit Builder(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
    Builder& accept(std::string alpn, Handler handler);
    Router spawn();

   private:
    Endpoint endpoint_;
    std::vector<std::pair<std::string, Handler>> handlers_;
  };
  static Builder builder(Endpoint endpoint) { return Builder(std::move(endpoint)); }

  Router() = default;
  const Endpoint& endpoint() const;
  // The router serves until shutdown(), whether or not this handle is kept.
  // Stops accepting and closes the endpoint gracefully.
  asio::awaitable<void> shutdown();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qb::p2p
