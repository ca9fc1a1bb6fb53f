// Peers and packets that misbehave: the endpoint and the relay stay bounded and keep serving.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "p2p/framing.hpp"
#include "p2p/p2p_testing.hpp"
#include "p2p/relay_server.hpp"

namespace qb::p2p {
namespace {

using namespace qb::p2p::testing;

// The handler coroutines and the test body share one Log. All of them run on the single thread of
// run_async's io_context, so the vector needs no lock. A handler adds at most one entry, because
// its catch block is the last thing it runs.
struct Log {
  std::vector<std::string> errors;
};

// Echoes framed messages; a framing error ends the handler (and with it the connection).
Router::Handler framed_echo(std::shared_ptr<Log> log) {
  return [log](Connection conn) -> asio::awaitable<void> {
    try {
      BiStream st = co_await conn.accept_bi();
      // There is no normal way out of this loop: a peer that simply closes also makes a read
      // throw, so a well-behaved probe leaves an entry in the log too.
      for (;;) {
        auto msg = co_await read_message(st);
        co_await write_message(st, msg);
      }
    } catch (const Error& e) {
      log->errors.push_back(e.chain_text());
    }
  };
}

// Uses a fresh endpoint and connection, so the answer does not depend on the hostile peer's own
// connection. A timeout or a failed connect throws through the caller into run_async, which
// rethrows it.
asio::awaitable<void> check_still_serving(Endpoint& server) {
  auto ex = co_await asio::this_coro::executor;
  Endpoint probe = loopback_endpoint(ex);
  Connection conn = co_await async::with_timeout(probe.connect(server.addr(), "test/h/1"), std::chrono::seconds(5));
  BiStream st = co_await conn.open_bi();
  co_await write_message(st, bytes_of("ok?"));
  EXPECT_EQ(text_of(co_await async::with_timeout(read_message(st), std::chrono::seconds(5))), "ok?");
  conn.close(0, "done");
  co_await probe.close();
}

TEST(P2pHostile, GarbageDatagramsAreDropped) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto log = std::make_shared<Log>();
    Endpoint server = loopback_endpoint(ex);
    Router router = Router::builder(server).accept("test/h/1", framed_echo(log)).spawn();
    asio::ip::udp::socket sock(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto target = server.bound_sockets().at(0);
    std::vector<std::vector<uint8_t>> junk;
    junk.push_back({});
    junk.push_back({0x40});
    junk.push_back(std::vector<uint8_t>(1500, 0xff));
    for (int i = 0; i < 200; ++i) {
      // Adding 1 keeps the lengths in 1 to 1400: i = 0 gives 1 byte, i = 37 gives 1370, and i = 38
      // wraps to 7. The contents depend only on i and j, so a failing run can be repeated with the
      // same bytes.
      std::vector<uint8_t> d(static_cast<size_t>(1 + (i * 37) % 1400));
      for (size_t j = 0; j < d.size(); ++j) d[j] = static_cast<uint8_t>(j * 131 + static_cast<size_t>(i));
      junk.push_back(std::move(d));
    }
    // Well-formed long headers of version 1 with random payload: they look like Initials.
    for (int i = 0; i < 50; ++i) {
      // QUIC servers discard Initials in datagrams under 1200 bytes, so a shorter one would be
      // dropped on size before the rest of its header mattered.
      std::vector<uint8_t> d(1200, static_cast<uint8_t>(i));
      d[0] = 0xc0;
      d[1] = 0, d[2] = 0, d[3] = 0, d[4] = 1;
      d[5] = 8;
      // The second connection id length follows the first id: that id's length byte is at 5 and
      // its 8 bytes fill 6 to 13, so the next length byte is at 14.
      d[14] = 8;
      junk.push_back(std::move(d));
    }
    for (const auto& d : junk) sock.send_to(asio::buffer(d), target);
    co_await check_still_serving(server);
    co_await router.shutdown();
  });
}

TEST(P2pHostile, HugeLengthPrefixClosesTheConnectionWithoutAllocating) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto log = std::make_shared<Log>();
    Endpoint server = loopback_endpoint(ex);
    Router router = Router::builder(server).accept("test/h/1", framed_echo(log)).spawn();
    Endpoint bad = loopback_endpoint(ex);
    Connection conn = co_await bad.connect(server.addr(), "test/h/1");
    BiStream st = co_await conn.open_bi();
    // Read as a big-endian length this is 0xfffffff0, or 4294967280. No body follows, so the
    // server must refuse on the prefix alone; a reader that waited for the body would let the
    // closed() wait below run out.
    std::vector<uint8_t> header{0xff, 0xff, 0xff, 0xf0};
    co_await st.write_all(header);
    CloseInfo info = co_await async::with_timeout(conn.closed(), std::chrono::seconds(5));
    EXPECT_EQ(info.text(), "closed by peer: 0");
    // Checked before the probe connects, since the probe's own handler adds another entry when it
    // ends.
    CO_ASSERT_EQ(log->errors.size(), 1u);
    EXPECT_EQ(log->errors[0], "message too large (4294967280 bytes)");
    co_await check_still_serving(server);
    co_await router.shutdown();
    co_await bad.close();
  });
}

TEST(P2pHostile, SilentPeersTimeOutWhileOthersAreServed) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto log = std::make_shared<Log>();
    EndpointConfig cfg;
    cfg.relay_mode = RelayMode::Disabled;
    cfg.bind_addr_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    // Under QUIC the shorter idle limit of the two peers applies, so 800 ms governs here although
    // `quiet` is configured with five seconds.
    cfg.idle_timeout = std::chrono::milliseconds(800);
    Endpoint server = Endpoint::bind(ex, cfg);
    Router router = Router::builder(server).accept("test/h/1", framed_echo(log)).spawn();
    Endpoint quiet = loopback_endpoint(ex);
    Connection silent = co_await quiet.connect(server.addr(), "test/h/1");  // opens nothing
    Connection half = co_await quiet.connect(server.addr(), "test/h/1");
    BiStream st = co_await half.open_bi();
    // The prefix promises 9 bytes and one arrives, which parks this handler inside read_message,
    // while the silent connection's handler is parked in accept_bi.
    std::vector<uint8_t> part{0, 0, 0, 9, 'x'};  // a frame that never completes
    co_await st.write_all(part);
    co_await check_still_serving(server);
    CloseInfo a = co_await async::with_timeout(silent.closed(), std::chrono::seconds(5));
    CloseInfo b = co_await async::with_timeout(half.closed(), std::chrono::seconds(5));
    EXPECT_EQ(a.kind, CloseInfo::Kind::TimedOut);
    EXPECT_EQ(b.kind, CloseInfo::Kind::TimedOut);
    // The client's closed() does not tell when the server's handlers have logged, so this polls
    // for about a second (50 x 20 ms) until three entries are there: silent, half and probe.
    for (int i = 0; i < 50 && log->errors.size() < 3; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
    // The two quiet connections timed out; the probe's ended normally.
    size_t timed_out = 0;
    for (const auto& e : log->errors) timed_out += contains(e, "connection lost: timed out") ? 1 : 0;
    EXPECT_EQ(timed_out, 2u);
    co_await router.shutdown();
    co_await quiet.close();
  });
}

TEST(P2pHostile, FlowControlHoldsBackAPeerThatIsNotRead) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Endpoint server = loopback_endpoint(ex);
    auto log = std::make_shared<Log>();
    Router router = Router::builder(server)
                        .accept("test/h/1", framed_echo(log))
                        .accept("test/h/sink",
                                [](Connection conn) -> asio::awaitable<void> {
                                  BiStream st = co_await conn.accept_bi();  // and never reads
                                  // Awaiting closed() keeps `st` alive and unread in this frame;
                                  // returning at once would end the connection, and the write
                                  // would fail for another reason than the window.
                                  co_await conn.closed();
                                })
                        .spawn();
    Endpoint pusher = loopback_endpoint(ex);
    Connection conn = co_await pusher.connect(server.addr(), "test/h/sink");
    BiStream st = co_await conn.open_bi();
    std::vector<uint8_t> flood(64 * 1024 * 1024, 1);
    std::string err = co_await awaited_error_of(async::with_timeout(st.write_all(flood), std::chrono::milliseconds(1500)));
    EXPECT_EQ(err, "timed out");  // the receiver's window, not the 64 MiB, bounds what it holds
    co_await check_still_serving(server);
    co_await router.shutdown();
    co_await pusher.close();
  });
}

TEST(P2pHostile, RelayDropsClientsThatBreakItsProtocol) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto relay = RelayServer::start(ex, {});
    struct Case {
      std::string bytes;
      // An empty prefix matches whatever came back, so that case checks only that the relay hangs
      // up.
      std::string answer_prefix;
    };
    std::vector<Case> cases{
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
        {"GET /relay HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426"},
        {std::string(9000, 'A'), ""},  // no end of the head within the limit
        // Upgraded, then a frame announcing more than the limit instead of a registration.
        {"GET /relay HTTP/1.1\r\nUpgrade: qb-relay/1\r\n\r\n" + std::string("\x02\xff\xff", 3), "HTTP/1.1 101"},
    };
    for (const auto& c : cases) {
      asio::ip::tcp::socket sock(ex);
      co_await sock.async_connect(relay->local_endpoint(), asio::use_awaitable);
      co_await asio::async_write(sock, asio::buffer(c.bytes), asio::use_awaitable);
      std::string got;
      std::vector<char> buf(4096);
      for (;;) {
        boost::system::error_code ec;
        // redirect_error stores end of stream or a reset in `ec` instead of throwing, so a hang-up
        // ends the loop normally. A relay that stays silent for 5 seconds with the socket open
        // makes with_timeout throw, which fails the test.
        size_t n = co_await async::with_timeout(
            sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec)),
            std::chrono::seconds(5));
        got.append(buf.data(), n);
        if (ec) break;  // the relay hung up
      }
      EXPECT_EQ(got.substr(0, c.answer_prefix.size()), c.answer_prefix) << c.bytes.substr(0, 40);
    }
    EXPECT_EQ(relay->client_count(), 0u);
    relay->stop();
  });
}

}  // namespace
}  // namespace qb::p2p
