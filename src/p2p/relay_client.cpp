/*
 * Keeps one connection to a relay server alive and carries QUIC datagrams over it as frames. A run
 * loop opens a session, waits out a backoff when it fails and tries again until stopped. A session
 * connects, upgrades the HTTP connection, registers with a signature over the relay's challenge,
 * then reads frames in a loop while a separate writer coroutine drains the outgoing queue. The
 * stream, the queue and the session number are shared by these coroutines and the caller without a
 * lock, so they must not run in parallel. The labels give each pair of relay and peer a made-up
 * address, which lets the QUIC engine treat a relayed path like any other.
 */
#include "p2p/relay_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>

#include "platform/async/timeout.hpp"
#include "platform/error.hpp"

namespace qb::p2p::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr size_t kQueueLimit = 4 << 20;  // bytes queued towards one relay before dropping
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Map key made of the raw address bytes, so two addresses match only if family, port and every
// other byte within len agree.
std::string addr_key(const NetAddr& a) { return std::string(reinterpret_cast<const char*>(&a.storage), a.len); }

}  // namespace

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
  // Path, query and fragment are cut off first, so a colon in them is not taken for the port
  // separator.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string port_text;
  // A bracketed host holds colons of its own: "[::1]:8080" has its bracket at 4, which gives host
  // "::1" and port text "8080".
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
      // The range test comes before the multiplication, so port never passes 655359 and cannot
      // wrap, however many digits follow. A value that leaves the range on its last digit, such as
      // 65536, is caught after the loop.
      if (ch < '0' || ch > '9' || port > 65535) fail("invalid relay URL {}: bad port", url);
      port = port * 10 + static_cast<unsigned>(ch - '0');
    }
    if (port == 0 || port > 65535) fail("invalid relay URL {}: bad port", url);
    out.port = static_cast<uint16_t>(port);
  }
  return out;
}

// ---- labels ----

NetAddr RelayLabels::label(uint32_t n) {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0xfd, b[1] = 0x71, b[2] = 0x62, b[3] = 0x72;
  // The number goes into the last four bytes, high byte first: n = 258 sets b[14] to 1 and b[15]
  // to 2.
  b[12] = static_cast<uint8_t>(n >> 24), b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8), b[15] = static_cast<uint8_t>(n);
  return NetAddr::from(asio::ip::udp::endpoint(asio::ip::address_v6(b), 1));
}

// The same pair gets the same label each time, while one peer reached through two relays has two
// labels and so two distinct paths. Both maps are filled together so that find() can turn the
// label back into the pair.
NetAddr RelayLabels::label_for(size_t relay, const EndpointId& peer) {
  auto key = std::make_pair(relay, peer);
  auto it = labels_.find(key);
  if (it != labels_.end()) return it->second;
  NetAddr made = label(next_++);
  labels_[key] = made;
  peers_[addr_key(made)] = key;
  return made;
}

const std::pair<size_t, EndpointId>* RelayLabels::find(const NetAddr& addr) const {
  auto it = peers_.find(addr_key(addr));
  return it == peers_.end() ? nullptr : &it->second;
}

// ---- client ----

RelayClient::RelayClient(const asio::any_io_executor& ex, RelayNode node, SecretKey key,
                         std::shared_ptr<asio::ssl::context> tls, RelayEvents events)
    : ex_(ex),
      node_(std::move(node)),
      url_(parse_relay_url(node_.url)),
      key_(std::move(key)),
      tls_(std::move(tls)),
      events_(std::move(events)),
      out_(kQueueLimit),
      out_signal_(ex) {}

// The coroutine holds a shared_ptr to the client, which keeps it alive until run() returns.
void RelayClient::start() { asio::co_spawn(ex_, run(shared_from_this()), asio::detached); }

void RelayClient::stop() {
  stopped_ = true;
  online_ = false;
  if (io_) io_->close();
  out_signal_.notify();
}

void RelayClient::send(const EndpointId& to, std::span<const uint8_t> datagram) {
  // Datagrams are dropped while offline, which QUIC treats as packet loss and repairs itself.
  if (!online_) return;
  if (out_.push(relay::encode(relay::Frame::Send, to.bytes, datagram))) out_signal_.notify();
}

void RelayClient::lost(const std::string& why) {
  online_ = false;
  failure_ = why;
  // Frames queued for the broken connection are discarded, so the next session does not begin with
  // stale datagrams.
  out_.clear();
  if (io_) io_->close();
  out_signal_.notify();
  events_.lost(why);
}

asio::awaitable<void> RelayClient::run(std::shared_ptr<RelayClient> self) {
  auto backoff = std::chrono::milliseconds(250);
  while (!self->stopped_) {
    // The reason is carried out of the handlers because co_await is not allowed inside a catch
    // block, and the backoff below has to wait.
    std::string why;
    try {
      co_await async::with_timeout(self->session(), std::chrono::hours(24 * 365));
    } catch (const Error& e) {
      why = e.message();
    } catch (const boost::system::system_error& e) {
      why = e.code().message();  // what() adds the source location of the library's throw
    } catch (const std::exception& e) {
      why = e.what();
    }
    // stop() closes the stream, which can end the session with an error; leaving here keeps that
    // from being reported as a loss.
    if (self->stopped_) break;
    // Must be read before lost() clears online_: it tells that this session got as far as
    // registering. Otherwise the waits grow 250, 500, 1000, 2000, 4000, then 5000 ms.
    if (self->online_) backoff = std::chrono::milliseconds(250);
    self->lost(why.empty() ? "closed" : why);
    asio::steady_timer wait(self->ex_, backoff);
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
  }
}

// Bound to one session number: once a newer session has registered, a writer left from the old one
// ends instead of writing to the new stream.
asio::awaitable<void> RelayClient::writer(std::shared_ptr<RelayClient> self, uint64_t session) {
  std::vector<uint8_t> batch;
  while (!self->stopped_ && self->session_ == session && self->io_) {
    if (self->out_.empty()) {
      co_await self->out_signal_.wait();
      continue;
    }
    // Takes queued frames into a local buffer that outlives the write; frames pushed meanwhile
    // wait in the queue for the next round.
    self->out_.take_batch(batch);
    try {
      co_await self->io_->write(asio::buffer(batch));
    } catch (const std::exception&) {
      co_return;  // the reader notices the broken connection
    }
  }
}

asio::awaitable<void> RelayClient::session() {
  auto self = shared_from_this();
  tcp::resolver resolver(ex_);
  auto results = co_await resolver.async_resolve(url_.host, std::to_string(url_.port), asio::use_awaitable);
  tcp::socket socket(ex_);
  co_await async::with_timeout(asio::async_connect(socket, results, asio::use_awaitable), kConnectTimeout,
                               "connecting to the relay timed out");
  // Without this, Nagle's algorithm could hold back small frames until earlier data is
  // acknowledged.
  socket.set_option(tcp::no_delay(true));
  if (url_.tls) {
    auto io = std::make_unique<TlsStream>(std::move(socket), *tls_);
    io->stream.set_verify_mode(asio::ssl::verify_peer);
    // The certificate must match the host from the URL; the next line sends that name in the
    // handshake too, so a server with several names can pick the right certificate.
    io->stream.set_verify_callback(asio::ssl::host_name_verification(url_.host));
    SSL_set_tlsext_host_name(io->stream.native_handle(), url_.host.c_str());
    co_await io->handshake(asio::ssl::stream_base::client);
    io_ = std::move(io);
  } else {
    io_ = std::make_unique<PlainStream>(std::move(socket));
  }
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n",
                                    relay::kPath, url_.host, url_.port, relay::kUpgrade);
  if (node_.token) request += fmt::format("Authorization: Bearer {}\r\n", *node_.token);
  request += "\r\n";
  co_await io_->write(asio::buffer(request));

  // Response head, then frames.
  relay::Input in;
  auto fill = [&]() -> asio::awaitable<void> { in.commit(co_await io_->read_some(asio::buffer(in.space().data(), in.space().size()))); };
  std::string head;
  // Bytes that arrive behind the head stay in the same input buffer, where the frame loop finds
  // them.
  for (relay::Take took; (took = in.take_head(head)) != relay::Take::done;) {
    if (took == relay::Take::too_large) fail("relay sent an oversized answer");
    co_await fill();
  }
  std::string status_line = head.substr(0, head.find("\r\n"));
  if (status_line.rfind("HTTP/1.1 101", 0) != 0) {
    if (status_line.find(" 401") != std::string::npos) fail("relay refused the access token ({})", status_line);
    fail("relay refused the connection ({})", status_line);
  }

  relay::Frame type{};
  std::span<const uint8_t> payload;
  // The next whole frame, false when more must be read first.
  auto next_frame = [&]() {
    relay::Take took = in.take_frame(type, payload);
    if (took == relay::Take::too_large) fail("relay sent an oversized frame");
    return took == relay::Take::done;
  };
  bool registered = false;
  while (!registered) {
    while (!next_frame()) co_await fill();
    // The size test guards the fixed 32-byte span below. A challenge of another length, or a
    // relayed datagram before registration, ends the session as a protocol error.
    if (type == relay::Frame::Challenge && payload.size() == 32) {
      auto message = relay::challenge_message(std::span<const uint8_t, 32>(payload.data(), 32));
      auto sig = key_.sign(message);
      auto frame = relay::encode(relay::Frame::Register, key_.public_key().bytes, sig);
      co_await io_->write(asio::buffer(frame));
    } else if (type == relay::Frame::Registered) {
      registered = true;
    } else if (type == relay::Frame::Error) {
      fail("relay refused the registration: {}", std::string(payload.begin(), payload.end()));
    } else {
      fail("relay broke the protocol");
    }
  }
  // Set before the online() event so that its handler can already send; those frames wait in the
  // queue, which the writer checks before it waits for a signal. The session number must rise
  // before the writer is given it.
  online_ = true;
  failure_.reset();
  ++session_;
  events_.online();
  asio::co_spawn(ex_, writer(self, session_), asio::detached);
  for (;;) {
    while (next_frame()) {
      // The payload is the sender's 32-byte key followed by the datagram: 132 bytes carry a
      // datagram of 100. Shorter ones, with nothing behind the key, are skipped, as are other
      // frame types except Error.
      if (type == relay::Frame::Recv && payload.size() > 32) {
        EndpointId src;
        std::memcpy(src.bytes.data(), payload.data(), 32);
        events_.datagram(src, payload.subspan(32));
      } else if (type == relay::Frame::Error) {
        fail("relay closed the connection: {}", std::string(payload.begin(), payload.end()));
      }
    }
    // Runs once the frames already received are used up, so the receiver can handle them as a
    // group before the next read suspends.
    events_.batch_done();
    co_await fill();
    if (stopped_) co_return;
  }
}

}  // namespace qb::p2p::detail
