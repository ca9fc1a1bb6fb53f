/*
 * Accepts connections and passes datagrams between the endpoints registered on them. The accept
 * loop starts one serve() per admitted connection, whose session() goes through TLS, the HTTP
 * upgrade and the signed challenge before the client enters the table of registered endpoints.
 * From then on a Send frame read by one session becomes a Recv frame in the destination's queue,
 * which that client's own writer() empties. Sessions share the tables without a lock, so they rely
 * on the executor not running them at the same time.
 */
#include "p2p/relay_server.hpp"

#include <fcntl.h>
#include <sodium.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <map>
#include <set>

#include "p2p/byte_stream.hpp"
#include "p2p/identity.hpp"
#include "p2p/relay_protocol.hpp"
#include "platform/async/connection_list.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error.hpp"

namespace qb::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Applied twice per connection: once to the TLS handshake with the request head, and again to the
// registration.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// 2 << 20 is 2 MiB, counted per client.
constexpr size_t kClientQueueLimit = 2 << 20;

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower() is undefined for negative values, which a plain
  // char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

class Server;

// One connected endpoint: its stream and the frames waiting for it.
struct Client {
  Client(const asio::any_io_executor& ex, std::unique_ptr<ByteStream> stream)
      : io(std::move(stream)), out_signal(ex) {}
  std::unique_ptr<ByteStream> io;
  // Empty until the signature has been verified; serve() reads it to know whether there is a table
  // entry to remove.
  std::optional<EndpointId> id;
  relay::FrameQueue outq{kClientQueueLimit};
  async::Signal out_signal;
  // Set once and never cleared: it ends writer(), stops session() before its next read and makes
  // push() ignore frames.
  bool gone = false;
  async::ConnectionList<Client>::Place place;

  void push(std::vector<uint8_t> frame) {
    if (gone) return;
    if (outq.push(std::move(frame))) out_signal.notify();  // a dropped frame: the peer's QUIC retransmits
  }
  void drop() {
    // Set before the notification, so that a writer woken from an empty queue sees it and leaves
    // its loop.
    gone = true;
    io->close();
    out_signal.notify();
  }
};

class Server : public RelayServer, public std::enable_shared_from_this<Server> {
 public:
  // The connection list takes its cap from cfg_, not from the moved-from parameter; this works
  // because cfg_ is declared, and so initialized, before connections_.
  Server(const asio::any_io_executor& ex, RelayServerConfig cfg)
      : ex_(ex),
        cfg_(std::move(cfg)),
        acceptor_(ex),
        ssl_(asio::ssl::context::tls_server),
        connections_(ex, cfg_.max_connections, [](Client& c) { c.drop(); }) {}

  // Kept apart from the constructor because shared_from_this() needs a shared_ptr that already
  // owns the server. After the first failure each later step is skipped, so ec still holds that
  // failure when it is reported.
  void open() {
    boost::system::error_code ec;
    if (cfg_.tls_cert_pem && cfg_.tls_key_pem) {
      tls_ = true;
      ssl_.use_certificate_chain(asio::buffer(*cfg_.tls_cert_pem), ec);
      if (!ec) ssl_.use_private_key(asio::buffer(*cfg_.tls_key_pem), asio::ssl::context::pem, ec);
      if (ec) fail("loading the relay certificate: {}", ec.message());
    }
    acceptor_.open(cfg_.bind.protocol(), ec);
    // Programs this process starts must not inherit the listening socket: one that outlives the
    // relay would keep the port answering with nobody serving it.
    if (!ec) ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    // Must come before bind() to have an effect; it lets a restarted relay take its port again
    // while old connections linger in TIME_WAIT.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(cfg_.bind, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      Error e(ec.message());
      e.context(fmt::format("binding relay to {}:{}", cfg_.bind.address().to_string(), cfg_.bind.port()));
      throw e;
    }
    // The loop holds a shared_ptr to the server, so the server lives on until stop() even if the
    // caller lets go of its own.
    asio::co_spawn(ex_, accept_loop(shared_from_this()), asio::detached);
  }

  tcp::endpoint local_endpoint() const override { return acceptor_.local_endpoint(); }
  std::string url() const override {
    auto ep = acceptor_.local_endpoint();
    std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host, ep.port());
  }
  size_t client_count() const override { return clients_.size(); }
  void stop() override {
    // Set before the acceptor closes: the pending accept then fails, and the loop must find the
    // flag to return instead of trying again. Running sessions hold their own pointers to their
    // clients, so clearing the tables does not free a client in use.
    stopped_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    connections_.close_all();
    all_.clear();
    clients_.clear();
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
    while (!self->stopped_) {
      boost::system::error_code ec;
      tcp::socket sock = co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped_) co_return;
      if (ec) continue;
      // Without this, Nagle's algorithm could hold back small frames and delay the datagrams in
      // them. A failure here is ignored.
      sock.set_option(tcp::no_delay(true), ec);
      ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
      std::unique_ptr<ByteStream> io;
      if (self->tls_) {
        io = std::make_unique<TlsStream>(std::move(sock), self->ssl_);
      } else {
        io = std::make_unique<PlainStream>(std::move(sock));
      }
      auto client = std::make_shared<Client>(self->ex_, std::move(io));
      // Every open connection is waiting for its client but while one of its frames is handled.
      if (!self->connections_.admit(*client)) {
        // This client is in no table and has no coroutine yet, so dropping it is all the cleanup
        // it needs.
        client->drop();
        continue;
      }
      self->all_.insert(client);
      asio::co_spawn(self->ex_, serve(self, client), asio::detached);
    }
  }

  // The only place that writes to a registered client, so two writes never overlap on its stream.
  // Frames queued during a write wait for the next batch. The queue is checked before waiting, so
  // frames pushed before this coroutine first runs are found.
  static asio::awaitable<void> writer(std::shared_ptr<Client> client) {
    std::vector<uint8_t> batch;
    while (!client->gone) {
      if (client->outq.empty()) {
        co_await client->out_signal.wait();
        continue;
      }
      client->outq.take_batch(batch);
      try {
        co_await client->io->write(asio::buffer(batch));
      } catch (const std::exception&) {
        client->drop();
      }
    }
  }

  // Answers with a plain HTTP error and ends the connection.
  static asio::awaitable<void> refuse(Client& client, const char* status, const std::string& body) {
    std::string resp = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                   status, body.size(), body);
    try {
      co_await client.io->write(asio::buffer(resp));
    } catch (const std::exception&) {
      // The client may be gone already; the connection ends either way.
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Server> self, std::shared_ptr<Client> client) {
    try {
      co_await async::with_timeout(self->session(client), std::chrono::hours(24 * 365 * 10));
    } catch (const std::exception&) {
      // A client's failure ends only its own connection, dropped below.
    }
    self->connections_.ended(*client);
    if (client->id) {
      auto it = self->clients_.find(*client->id);
      // A newer session with the same key may have replaced this entry; comparing the pointers
      // keeps the older session from removing the newer one.
      if (it != self->clients_.end() && it->second == client) self->clients_.erase(it);
    }
    self->all_.erase(client);
  }

  // Runs one connection from handshake to end. Returning or throwing both lead back to serve(),
  // which does the cleanup and whose pointer keeps the server alive meanwhile.
  asio::awaitable<void> session(std::shared_ptr<Client> client) {
    relay::Input in;
    auto fill = [&]() -> asio::awaitable<void> {
      // Marks the time spent reading as waiting, which decides who makes room for a newcomer at
      // the cap. If the read throws, the second call is skipped and serve() reports the end
      // instead.
      connections_.start_waiting(*client);
      in.commit(co_await client->io->read_some(asio::buffer(in.space().data(), in.space().size())));
      connections_.stop_waiting(*client);
    };
    std::string head;
    auto read_head = [&]() -> asio::awaitable<void> {
      co_await client->io->handshake(asio::ssl::stream_base::server);
      for (relay::Take took; (took = in.take_head(head)) != relay::Take::done;) {
        if (took == relay::Take::too_large) fail("request head too large");
        co_await fill();
      }
    };
    co_await async::with_timeout(read_head(), kHandshakeLimit);

    std::string request_line = head.substr(0, head.find("\r\n"));
    std::map<std::string, std::string> headers;
    size_t pos = head.find("\r\n");
    // pos stands at the line break before the next header. For "GET /relay HTTP/1.1" followed by
    // "Upgrade: qb-relay/1" it starts at 19, and next is npos because take_head() cut off the
    // final break, so the line runs to the end of the head. Lines without a colon are skipped; of
    // repeated headers the last one counts.
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
      pos = next;
    }
    if (request_line != fmt::format("GET {} HTTP/1.1", relay::kPath)) {
      co_await refuse(*client, "404 Not Found", "not a relay route\n");
      co_return;
    }
    // A missing header reads as an empty string here and is refused like a wrong one.
    if (lower(headers["upgrade"]) != relay::kUpgrade) {
      co_await refuse(*client, "426 Upgrade Required", "relay protocol upgrade required\n");
      co_return;
    }
    if (cfg_.access_token) {
      std::string expected = "Bearer " + *cfg_.access_token;
      const std::string& got = headers["authorization"];
      // sodium_memcmp needs equal lengths, hence the size check first; its running time does not
      // depend on where the bytes differ.
      bool ok = got.size() == expected.size() && sodium_memcmp(got.data(), expected.data(), got.size()) == 0;
      if (!ok) {
        co_await refuse(*client, "401 Unauthorized", "relay access token missing or wrong\n");
        co_return;
      }
    }
    std::string upgrade = fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n",
                                      relay::kUpgrade);
    co_await client->io->write(asio::buffer(upgrade));

    std::array<uint8_t, 32> challenge;
    // Fresh for each connection, so a signature made for one does not register another.
    randombytes_buf(challenge.data(), challenge.size());
    auto frame = relay::encode(relay::Frame::Challenge, challenge);
    co_await client->io->write(asio::buffer(frame));

    relay::Frame type{};
    std::span<const uint8_t> payload;
    // The next whole frame, false when more must be read first.
    auto next_frame = [&]() {
      // payload points into the input buffer, so a frame must be used up before the next fill().
      relay::Take took = in.take_frame(type, payload);
      if (took == relay::Take::too_large) fail("oversized frame");
      return took == relay::Take::done;
    };
    auto read_register = [&]() -> asio::awaitable<void> {
      while (!next_frame()) co_await fill();
    };
    co_await async::with_timeout(read_register(), kHandshakeLimit);
    // 96 bytes are the 32-byte key and the 64-byte signature.
    if (type != relay::Frame::Register || payload.size() != 96) fail("expected a registration");
    EndpointId id;
    std::memcpy(id.bytes.data(), payload.data(), 32);
    auto message = relay::challenge_message(challenge);
    if (!verify_signature(id, message, std::span<const uint8_t, 64>(payload.data() + 32, 64))) {
      std::string text = "registration signature does not match the key";
      auto err = relay::encode(relay::Frame::Error, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
      // Written directly, which is possible only because writer() has not been started yet.
      co_await client->io->write(asio::buffer(err));
      co_return;
    }
    client->id = id;
    if (auto old = clients_.find(id); old != clients_.end()) connections_.close(*old->second);  // newest session wins
    clients_[id] = client;
    // Queued with no suspension after the client enters the table, so Registered goes out ahead of
    // any datagram from another session.
    client->push(relay::encode(relay::Frame::Registered, {}));
    asio::co_spawn(ex_, writer(client), asio::detached);

    for (;;) {
      while (next_frame()) {
        // At least 33 bytes are needed: the destination key and one byte of datagram. Anything
        // else ends the connection.
        if (type != relay::Frame::Send || payload.size() <= 32) fail("unexpected frame");
        EndpointId dest;
        std::memcpy(dest.bytes.data(), payload.data(), 32);
        auto it = clients_.find(dest);
        // The sender's verified key takes the place of the destination key, so the length stays
        // the same: 32 + 1200 bytes in, 32 + 1200 out, and never over kMaxPayload. A datagram for
        // an unregistered key is dropped without an answer.
        if (it != clients_.end()) it->second->push(relay::encode(relay::Frame::Recv, id.bytes, payload.subspan(32)));
      }
      if (client->gone) co_return;
      co_await fill();
    }
  }

  asio::any_io_executor ex_;
  RelayServerConfig cfg_;
  tcp::acceptor acceptor_;
  asio::ssl::context ssl_;
  bool tls_ = false;
  bool stopped_ = false;
  std::map<EndpointId, std::shared_ptr<Client>> clients_;
  // Each admitted connection, registered or not, from admission until its serve() ends.
  std::set<std::shared_ptr<Client>> all_;
  async::ConnectionList<Client> connections_;
};

}  // namespace

std::shared_ptr<RelayServer> RelayServer::start(const asio::any_io_executor& ex, RelayServerConfig config) {
  auto server = std::make_shared<Server>(ex, std::move(config));
  server->open();
  return server;
}

}  // namespace qb::p2p
