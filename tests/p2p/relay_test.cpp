// Connections that run end to end through a relay server on loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "p2p/framing.hpp"
#include "p2p/p2p_testing.hpp"
#include "p2p/relay_server.hpp"
#include "testing/testing.hpp"

namespace qb::p2p {
namespace {

using namespace qb::p2p::testing;

// Relay server and endpoints share one executor in one process, and a message travels from the
// client over the relay to this echo handler and back. Most tests keep one order: start the relay,
// bind endpoints that list its URL, wait in echo_when_online, connect, then compare the echo with
// what was sent. The address decides the path: relay_only leaves just the relay, while a full
// address lets a connection move off it. The handler serves one stream per connection, and its
// loop ends only when a read or write throws.
asio::awaitable<void> echo(Connection conn) {
  BiStream st = co_await conn.accept_bi();
  for (;;) {
    auto msg = co_await read_message(st);
    co_await write_message(st, msg);
  }
}

// Starts the echo router on `server` ("test/r/1") and waits until both endpoints are online.
asio::awaitable<Router> echo_when_online(Endpoint& server, Endpoint& client) {
  // The router is spawned before the waits, so "test/r/1" is already accepted when a caller
  // connects. The two limits run one after the other, and an endpoint that stays offline surfaces
  // as a "timed out" error thrown to the caller.
  Router router = Router::builder(server).accept("test/r/1", Router::Handler(&echo)).spawn();
  co_await async::with_timeout(server.online(), std::chrono::seconds(5));
  co_await async::with_timeout(client.online(), std::chrono::seconds(5));
  co_return router;
}

// The address of `ep` with only its id and relay: the peer can only go through the relay.
EndpointAddr relay_only(const Endpoint& ep) {
  // This is a local copy, so clearing its IP addresses leaves the endpoint itself unchanged.
  EndpointAddr a = ep.addr();
  a.ip_addrs.clear();
  return a;
}

TEST(P2pRelay, ConnectionRunsThroughTheRelayWithToken) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RelayServerConfig rc;
    rc.access_token = "s3cret";
    auto relay = RelayServer::start(ex, rc);
    std::vector<RelayNode> nodes{RelayNode{relay->url(), std::string("s3cret")}};
    Endpoint server = loopback_endpoint(ex, nodes);
    Endpoint client = loopback_endpoint(ex, nodes);
    Router router = co_await echo_when_online(server, client);
    EXPECT_EQ(server.home_relay(), relay->url());
    EndpointAddr addr = relay_only(server);
    EXPECT_EQ(addr.relay_urls, std::vector<std::string>{relay->url()});
    // One client per endpoint: the server and the connecting side each hold their own link to the
    // relay.
    EXPECT_EQ(relay->client_count(), 2u);

    Connection conn = co_await async::with_timeout(client.connect(addr, "test/r/1"), std::chrono::seconds(5));
    EXPECT_TRUE(conn.is_relayed());
    EXPECT_EQ(conn.remote_id(), server.id());
    BiStream st = co_await conn.open_bi();
    // 300000 bytes cannot fit in one UDP datagram, so the message has to be split and put together
    // again. The bytes repeat every 256 (index 300 holds 44), so a lost or misplaced piece shows
    // up unless it is shifted by a multiple of 256.
    std::vector<uint8_t> big(300000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    co_await write_message(st, big);
    auto back = co_await async::with_timeout(read_message(st), std::chrono::seconds(10));
    EXPECT_TRUE(back == big);
    conn.close(0, "done");
    // The relay is stopped last, because the closing packets of the endpoints still have to pass
    // through it.
    co_await router.shutdown();
    co_await client.close();
    relay->stop();
  });
}

TEST(P2pRelay, RefusesClientsWithoutTheToken) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RelayServerConfig rc;
    rc.access_token = "s3cret";
    auto relay = RelayServer::start(ex, rc);
    // Over raw HTTP: no token and a wrong token get 401.
    for (std::string auth : {std::string(), std::string("Authorization: Bearer wrong\r\n")}) {
      asio::ip::tcp::socket sock(ex);
      co_await sock.async_connect(relay->local_endpoint(), asio::use_awaitable);
      // With an empty `auth` the final CRLF directly follows the Upgrade line and ends the
      // headers; the wrong token brings its own CRLF, so the same ending works for both requests.
      std::string req = "GET /relay HTTP/1.1\r\nHost: x\r\nUpgrade: qb-relay/1\r\n" + auth + "\r\n";
      co_await asio::async_write(sock, asio::buffer(req), asio::use_awaitable);
      // "HTTP/1.1 401" is exactly 12 characters. async_read completes once the buffer is full, so
      // the rest of the answer stays unread, and a connection closed earlier throws instead.
      std::string answer(12, '\0');
      co_await asio::async_read(sock, asio::buffer(answer), asio::use_awaitable);
      EXPECT_EQ(answer, "HTTP/1.1 401");
    }
    // An endpoint without the token never comes online.
    std::vector<RelayNode> nodes{RelayNode{relay->url(), std::nullopt}};
    Endpoint ep = loopback_endpoint(ex, nodes);
    // The refusal does not reach online() as an error of its own: it just keeps waiting, so the
    // time limit is what ends it.
    std::string err = co_await awaited_error_of(async::with_timeout(ep.online(), std::chrono::milliseconds(700)));
    EXPECT_EQ(err, "timed out");
    EXPECT_EQ(relay->client_count(), 0u);
    co_await ep.close();
    relay->stop();
  });
}

// Connections that hold a place without ever sending cannot lock endpoints out: at the cap (256,
// as the API server keeps) the connection that has waited longest is closed for the newcomer.
TEST(P2pRelay, AFloodOfIdleConnectionsLocksNobodyOut) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto relay = RelayServer::start(ex, {});
    // The numbers give the expected victims: 300 idle connections plus 2 endpoints make 302, which
    // is 46 over the cap of 256, so flood[0] to flood[45] must be closed.
    constexpr size_t kFlood = 300, kCap = 256;
    std::vector<asio::ip::tcp::socket> flood;
    for (size_t k = 0; k < kFlood; ++k) {
      // Growing the vector may move the earlier sockets, which is fine here because none of them
      // has an operation pending at this point.
      flood.emplace_back(ex);
      co_await flood.back().async_connect(relay->local_endpoint(), asio::use_awaitable);
    }
    std::vector<RelayNode> nodes{RelayNode{relay->url(), std::nullopt}};
    Endpoint server = loopback_endpoint(ex, nodes);
    Endpoint client = loopback_endpoint(ex, nodes);
    Router router = co_await echo_when_online(server, client);
    // Only endpoints that completed the relay handshake count as clients; the idle sockets still
    // open do not.
    EXPECT_EQ(relay->client_count(), 2u);
    Connection conn = co_await async::with_timeout(client.connect(relay_only(server), "test/r/1"), std::chrono::seconds(5));
    EXPECT_TRUE(conn.is_relayed());
    BiStream st = co_await conn.open_bi();
    co_await write_message(st, bytes_of("through"));
    EXPECT_EQ(text_of(co_await async::with_timeout(read_message(st), std::chrono::seconds(5))), "through");

    // The two endpoints' connections came after the whole flood: its oldest made room for them.
    for (size_t k = 0; k < kFlood + 2 - kCap; ++k) {
      char byte = 0;
      auto read_one = [&]() -> asio::awaitable<boost::system::error_code> {
        // as_tuple turns the read error into a value, since a closed connection is the expected
        // result here. The lambda captures `k` and `byte` by reference, which holds because it is
        // awaited within the same iteration.
        auto [ec, n] = co_await asio::async_read(flood[k], asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        co_return ec;
      };
      const boost::system::error_code ec = co_await async::with_timeout(read_one(), std::chrono::seconds(5));
      // A close may show as an orderly end or as a reset; both mean that the relay gave up the
      // place. A socket still open would instead run into the five-second limit and throw.
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << k << ": " << ec.message();
    }
    char byte = 0;
    // recv would return 0 had the relay closed this socket and 1 had a byte arrived, so -1 with
    // EAGAIN is left for one that is open and silent. MSG_DONTWAIT keeps the call from blocking
    // the thread.
    EXPECT_EQ(::recv(flood.back().native_handle(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);  // the newest is still open, and nothing was sent on it
    co_await router.shutdown();
    co_await client.close();
    relay->stop();
  });
}

TEST(P2pRelay, RelayGoingAwayEndsRelayedConnectionsWithAClearError) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto relay = RelayServer::start(ex, {});
    std::vector<RelayNode> nodes{RelayNode{relay->url(), std::nullopt}};
    Endpoint server = loopback_endpoint(ex, nodes);
    Endpoint client = loopback_endpoint(ex, nodes);
    Router router = co_await echo_when_online(server, client);
    Connection conn = co_await async::with_timeout(client.connect(relay_only(server), "test/r/1"), std::chrono::seconds(5));
    BiStream st = co_await conn.open_bi();
    co_await write_message(st, bytes_of("one"));
    // The finished round trip shows that the stream worked, so the error read below comes from the
    // relay's stop and not from a failed setup.
    EXPECT_EQ(text_of(co_await async::with_timeout(read_message(st), std::chrono::seconds(5))), "one");
    relay->stop();
    // If the loss went unnoticed, the text would be "timed out" and the check below would fail.
    // The expected text nests the causes: the stream's error wraps the connection's, which names
    // the relay.
    std::string err = co_await awaited_error_of(async::with_timeout(read_message(st), std::chrono::seconds(5)));
    EXPECT_TRUE(contains(err, "peer closed the stream: connection lost: relay connection lost")) << err;
    EXPECT_FALSE(client.home_relay().has_value());
    co_await router.shutdown();
    co_await client.close();
  });
}

TEST(P2pRelay, ClosingTheEndpointReachesARelayedPeer) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto relay = RelayServer::start(ex, {});
    std::vector<RelayNode> nodes{RelayNode{relay->url(), std::nullopt}};
    Endpoint server = loopback_endpoint(ex, nodes);
    Endpoint client = loopback_endpoint(ex, nodes);
    Router router = co_await echo_when_online(server, client);
    Connection conn = co_await async::with_timeout(client.connect(relay_only(server), "test/r/1"), std::chrono::seconds(5));
    BiStream st = co_await conn.open_bi();
    co_await write_message(st, bytes_of("one"));
    EXPECT_EQ(text_of(co_await async::with_timeout(read_message(st), std::chrono::seconds(5))), "one");
    // The close packet goes through the relay: the peer hears of it long before its idle
    // timeout (5 s).
    co_await router.shutdown();
    // The client never closes `conn` itself, so the close must come from the server's shutdown.
    // The 2 s limit lies below the idle timeout, so an idle expiry cannot pass for it.
    CloseInfo info = co_await async::with_timeout(conn.closed(), std::chrono::seconds(2));
    EXPECT_EQ(info.kind, CloseInfo::Kind::ApplicationClosed) << info.text();
    co_await client.close();
    relay->stop();
  });
}

TEST(P2pRelay, StaysOnTheRelayWhenTheDirectAddressIsDead) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto relay = RelayServer::start(ex, {});
    std::vector<RelayNode> nodes{RelayNode{relay->url(), std::nullopt}};
    Endpoint server = loopback_endpoint(ex, nodes);
    EndpointConfig cfg;
    cfg.relay_mode = RelayMode::Custom;
    cfg.relays = nodes;
    cfg.bind_addr_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    cfg.direct_attempt = std::chrono::milliseconds(300);
    Endpoint client = Endpoint::bind(ex, cfg);
    Router router = co_await echo_when_online(server, client);
    EndpointAddr addr = relay_only(server);
    // A port nobody answers on.
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // `silent` stays bound but is never read, so packets sent there vanish without an answer; a
    // closed port could report itself unreachable at once. It has to outlive the connection
    // attempt to keep the port taken.
    addr.ip_addrs.push_back(silent.local_endpoint());
    Connection conn = co_await async::with_timeout(client.connect(addr, "test/r/1"), std::chrono::seconds(5));
    EXPECT_TRUE(conn.is_relayed());
    // 500 ms outlasts the 300 ms set in direct_attempt, so the path is checked both right after
    // connecting and once that time has passed.
    asio::steady_timer wait(ex, std::chrono::milliseconds(500));
    co_await wait.async_wait(asio::use_awaitable);
    EXPECT_TRUE(conn.is_relayed());
    BiStream st = co_await conn.open_bi();
    co_await write_message(st, bytes_of("still here"));
    EXPECT_EQ(text_of(co_await async::with_timeout(read_message(st), std::chrono::seconds(5))), "still here");
    co_await router.shutdown();
    co_await client.close();
    relay->stop();
  });
}

TEST(P2pRelay, MovesToTheDirectPathAndOutlivesTheRelay) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto relay = RelayServer::start(ex, {});
    std::vector<RelayNode> nodes{RelayNode{relay->url(), std::nullopt}};
    Endpoint server = loopback_endpoint(ex, nodes);
    Endpoint client = loopback_endpoint(ex, nodes);
    Router router = co_await echo_when_online(server, client);
    EndpointAddr addr = server.addr();
    // CO_ASSERT_EQ is used because gtest's own ASSERT macros expand to a plain return, which a
    // coroutine does not allow.
    CO_ASSERT_EQ(addr.ip_addrs.size(), 1u);
    Connection conn = co_await async::with_timeout(client.connect(addr, "test/r/1"), std::chrono::seconds(5));
    BiStream st = co_await conn.open_bi();
    co_await write_message(st, bytes_of("before"));
    EXPECT_EQ(text_of(co_await async::with_timeout(read_message(st), std::chrono::seconds(5))), "before");
    // Polls for at most 150 x 20 ms = 3 s and stops as soon as the connection has left the relay.
    // No path is asserted before this, since the move may already have happened.
    for (int i = 0; i < 150 && conn.is_relayed(); ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(conn.is_relayed());
    // Stopping the relay is only harmless after the move; a connection still relayed would be
    // lost. The write below uses the stream opened before the move, which shows that streams carry
    // over.
    relay->stop();
    co_await write_message(st, bytes_of("after the relay went away"));
    EXPECT_EQ(text_of(co_await async::with_timeout(read_message(st), std::chrono::seconds(5))), "after the relay went away");
    co_await router.shutdown();
    co_await client.close();
  });
}

// A CA and a relay certificate for 127.0.0.1, made with the openssl tool.
struct RelayCerts {
  // These hold the PEM text itself, not file paths, so they stay valid after the directory is
  // gone.
  std::string ca_pem, cert_pem, key_pem;
};

std::optional<RelayCerts> make_certs(const std::filesystem::path& dir) {
  if (!qb::testing::make_test_certificates(dir, "srv", {"IP:127.0.0.1"})) return std::nullopt;
  return RelayCerts{qb::testing::read_file(dir / "ca.pem"), qb::testing::read_file(dir / "srv.pem"),
                    qb::testing::read_file(dir / "srv.key")};
}

TEST(P2pRelay, HttpsRelayIsTrustedThroughExtraRoots) {
  qb::testing::TempDir dir;
  auto certs = make_certs(dir.path());
  // GTEST_SKIP returns from the enclosing function, so it stands in the test body, ahead of the
  // coroutine.
  if (!certs) GTEST_SKIP() << "the openssl tool could not make test certificates";
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RelayServerConfig rc;
    rc.tls_cert_pem = certs->cert_pem;
    rc.tls_key_pem = certs->key_pem;
    auto relay = RelayServer::start(ex, rc);
    // rfind with position 0 can match only at the start, so this is a prefix test; the port after
    // it varies. Setting the certificate and key is what makes the URL https.
    EXPECT_EQ(relay->url().rfind("https://127.0.0.1:", 0), 0u) << relay->url();
    auto config = [&](bool trust) {
      EndpointConfig cfg;
      cfg.relay_mode = RelayMode::Custom;
      cfg.relays = {RelayNode{relay->url(), std::nullopt}};
      cfg.bind_addr_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
      if (trust) cfg.extra_roots_pem = {certs->ca_pem};
      return cfg;
    };
    // Without the extra root the relay's certificate is not trusted: never online.
    Endpoint untrusting = Endpoint::bind(ex, config(false));
    EXPECT_EQ(co_await awaited_error_of(async::with_timeout(untrusting.online(), std::chrono::milliseconds(700))), "timed out");
    co_await untrusting.close();

    // Both endpoints need the extra root, as each opens its own TLS connection to the relay.
    Endpoint server = Endpoint::bind(ex, config(true));
    Endpoint client = Endpoint::bind(ex, config(true));
    Router router = co_await echo_when_online(server, client);
    Connection conn = co_await async::with_timeout(client.connect(relay_only(server), "test/r/1"), std::chrono::seconds(5));
    EXPECT_TRUE(conn.is_relayed());
    BiStream st = co_await conn.open_bi();
    co_await write_message(st, bytes_of("over tls"));
    EXPECT_EQ(text_of(co_await async::with_timeout(read_message(st), std::chrono::seconds(5))), "over tls");
    co_await router.shutdown();
    co_await client.close();
    relay->stop();
  });
}

TEST(P2pRelay, RelayUrlsAreCheckedAtBind) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Each URL breaks one thing: an unsupported scheme, a missing host, and a port above 65535.
    for (std::string url : {std::string("ftp://x"), std::string("http://"), std::string("http://h:99999")}) {
      std::vector<RelayNode> nodes{RelayNode{url, std::nullopt}};
      std::string err;
      try {
        // The check happens while binding, without waiting on the network, so no relay is started.
        // If nothing is thrown, `err` stays empty and the expectation below fails.
        loopback_endpoint(ex, nodes);
      } catch (const Error& e) {
        err = e.message();
      }
      EXPECT_TRUE(contains(err, "invalid relay URL " + url)) << url << " -> " << err;
    }
    co_return;
  });
}

}  // namespace
}  // namespace qb::p2p
