// Direct QUIC connections between endpoints on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "lazy_bind.h"
#include "p2p/framing.hpp"
#include "p2p/p2p_testing.hpp"

namespace qb::p2p {
namespace {

using namespace qb::p2p::testing;
using ::testing::HasSubstr;

// The handler sends each message back reversed, so a correct answer proves that the bytes reached
// the server and were processed there. An empty message is the agreed end mark: it breaks the echo
// loop, the handler finishes its side, and the client then reads an empty rest.
TEST(P2pEndpoint, ConnectsDirectlyAndExchangesFramedMessagesBothWays) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Endpoint server = loopback_endpoint(ex);
    Endpoint client = loopback_endpoint(ex);
    async::Signal served(ex);
    // The flag goes with `served`: the final wait loops on the flag, so it neither hangs if the
    // handler ended first nor trusts a wake-up alone.
    bool done = false;
    std::string seen_peer;
    Router router = Router::builder(server)
                        .accept("test/echo/1",
                                [&](Connection conn) -> asio::awaitable<void> {
                                  seen_peer = conn.remote_id().to_string();
                                  BiStream s = co_await conn.accept_bi();
                                  for (;;) {
                                    auto msg = co_await read_message(s);
                                    if (msg.empty()) break;
                                    std::reverse(msg.begin(), msg.end());
                                    co_await write_message(s, msg);
                                  }
                                  s.finish();
                                  // Waiting for the connection to end keeps the handler alive
                                  // until the client calls close(0, "done"), so `done` means that
                                  // the whole exchange is over.
                                  co_await conn.closed();
                                  done = true;
                                  served.notify();
                                })
                        .spawn();
    Connection conn = co_await async::with_timeout(client.connect(server.addr(), "test/echo/1"), std::chrono::seconds(5));
    EXPECT_EQ(conn.remote_id(), server.id());
    EXPECT_EQ(conn.alpn(), "test/echo/1");
    EXPECT_FALSE(conn.is_relayed());
    BiStream s = co_await conn.open_bi();
    std::vector<std::string> texts;
    texts.push_back("hello");
    texts.push_back("x");
    // 200003 bytes cannot fit in one UDP datagram, so this text has to be put together from
    // several before read_message returns it.
    texts.push_back(std::string(200000, 'q') + "end");
    for (std::string text : texts) {
      co_await write_message(s, bytes_of(text));
      auto back = co_await async::with_timeout(read_message(s), std::chrono::seconds(5));
      std::string expect(text.rbegin(), text.rend());
      EXPECT_EQ(text_of(back), expect);
    }
    co_await write_message(s, {});
    // The handler has finished its stream without writing more, so even the small limit of 16
    // bytes is never reached.
    auto rest = co_await async::with_timeout(s.read_to_end(16), std::chrono::seconds(5));
    EXPECT_TRUE(rest.empty());
    conn.close(0, "done");
    while (!done) co_await async::with_timeout(served.wait(), std::chrono::seconds(5));
    // Read only after `done` is set, since the handler fills `seen_peer` from its own coroutine.
    EXPECT_EQ(seen_peer, client.id().to_string());
    co_await router.shutdown();
    co_await client.close();
  });
}

}  // namespace
}  // namespace qb::p2p

namespace qb::p2p {
namespace {

using namespace qb::p2p::testing;
using ::testing::HasSubstr;

// A server endpoint whose router runs `handler` for "test/a/1" and "test/a/0".
struct Served {
  Endpoint server;
  Router router;
};

// The same handler answers both protocol names, so a test can tell from alpn() which name was
// agreed while the behaviour stays the same. The router is built from the endpoint already stored
// in `s`, so `server` has to be initialised before `router` is assigned.
Served serve(const asio::any_io_executor& ex, Router::Handler handler) {
  Served s{loopback_endpoint(ex), {}};
  s.router = Router::builder(s.server).accept("test/a/1", handler).accept("test/a/0", handler).spawn();
  return s;
}

// Accepts no stream and sends nothing, which leaves the tests using it with just the handshake,
// the negotiated name and the close to look at.
asio::awaitable<void> idle_handler(Connection conn) { co_await conn.closed(); }

// The TLS libraries cost tens of milliseconds to load: an endpoint without own relays loads
// none of them until a connection starts (the desktop binds its endpoint at every start).
TEST(P2pEndpoint, OpensNoTlsLibraryUntilTheFirstConnection) {
  constexpr const char* kQuicTls = "libngtcp2_crypto_gnutls.so.2";
  // What has been opened is a state of the whole process, so the test can only say something when
  // no earlier connection has loaded either library. It skips instead of failing in that case.
  if (qb_lazy_opened(kQuicTls) || qb_lazy_opened("libssl.so.3"))
    GTEST_SKIP() << "an earlier test of this process opened a TLS library";
  run_async([kQuicTls]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, Router::Handler(&idle_handler));
    Endpoint client = loopback_endpoint(ex);
    EndpointConfig def;
    // Bound with the default configuration and never connected, so that the checks below also
    // cover an endpoint whose relay setting was left alone.
    Endpoint public_relays = Endpoint::bind(ex, def);
    // These two checks must stay between the binds and the first connect: a server, a client and a
    // default endpoint exist by now, yet nothing has been dialled.
    EXPECT_FALSE(qb_lazy_opened(kQuicTls));
    EXPECT_FALSE(qb_lazy_opened("libssl.so.3"));
    Connection conn = co_await client.connect(s.server.addr(), "test/a/1");
    EXPECT_EQ(conn.alpn(), "test/a/1");
    // The counterpart of the check before connect. Without it, a misspelt library name would let
    // the earlier expectations pass for nothing.
    EXPECT_TRUE(qb_lazy_opened(kQuicTls));
    co_await s.router.shutdown();
    co_await client.close();
    co_await public_relays.close();
  });
}

// The server knows "test/a/1" and "test/a/0" alone. Names outside that set must fail during the
// handshake, while a list containing a known name must succeed with that name reported by alpn().
TEST(P2pEndpoint, RefusesUnregisteredProtocolAndNegotiatesAmongOfferedNames) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, Router::Handler(&idle_handler));
    Endpoint client = loopback_endpoint(ex);
    std::vector<std::string> extra_b, extra_a;
    extra_b.push_back("test/b/2");
    extra_a.push_back("test/a/1");
    extra_a.push_back("test/a/0");
    std::string err = co_await awaited_error_of(client.connect(s.server.addr(), "test/other/1"));
    // Alert 120 is no_application_protocol in TLS, so the refusal comes from the handshake itself
    // and not from a timeout or a later close.
    EXPECT_TRUE(contains(err, "TLS alert 120")) << err;
    // Offers "test/b/1" and "test/b/2". Neither is registered, so a longer list must not change
    // the outcome.
    err = co_await awaited_error_of(client.connect(s.server.addr(), "test/b/1", extra_b));
    EXPECT_TRUE(contains(err, "TLS alert 120")) << err;
    // Several names in one handshake: the first one the server knows wins.
    Connection conn = co_await client.connect(s.server.addr(), "test/a/2", extra_a);
    EXPECT_EQ(conn.alpn(), "test/a/1");
    // The older name offered alone must still be accepted, which shows that the choice of
    // "test/a/1" above came from the order of the names.
    Connection legacy = co_await client.connect(s.server.addr(), "test/a/0");
    EXPECT_EQ(legacy.alpn(), "test/a/0");
    co_await s.router.shutdown();
    co_await client.close();
  });
}

// A dialled address carries the expected key as its id. Reaching a live server at the right socket
// is not enough: the connection must fail when that server proves a different key.
TEST(P2pEndpoint, RefusesPeerWhoseKeyIsNotTheOneDialled) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, Router::Handler(&idle_handler));
    Endpoint client = loopback_endpoint(ex);
    EndpointAddr wrong = s.server.addr();
    // Only the id is replaced. The socket address stays that of the real server, so the handshake
    // gets an answer and the failure must come from comparing keys.
    wrong.id = SecretKey::generate().public_key();
    std::string err = co_await awaited_error_of(client.connect(wrong, "test/a/1"));
    // The error has to name the dialled id in its short form, so that a user can see which peer
    // was meant.
    EXPECT_TRUE(contains(err, "connecting to " + wrong.id.fmt_short())) << err;
    EXPECT_TRUE(contains(err, "instead of")) << err;
    // The right key on the same address still works afterwards.
    Connection conn = co_await client.connect(s.server.addr(), "test/a/1");
    EXPECT_EQ(conn.remote_id(), s.server.id());
    co_await s.router.shutdown();
    co_await client.close();
  });
}

// The handler serves both directions. For "close please" it closes with code 2 itself; for other
// text it waits, and closed() reports what the client did. `server_saw` carries that result back
// to the test.
TEST(P2pEndpoint, CloseCodeAndReasonReachThePeer) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<CloseInfo> server_saw;
    auto s = serve(ex, [&](Connection conn) -> asio::awaitable<void> {
      BiStream st = co_await conn.accept_bi();
      auto msg = co_await read_message(st);
      if (text_of(msg) == "close please") conn.close(2, "not paired");
      // Returns for a local close as well as for one by the peer, so `server_saw` is filled in
      // both rounds and its kind tells them apart.
      server_saw = co_await conn.closed();
    });
    Endpoint client = loopback_endpoint(ex);
    Connection conn = co_await client.connect(s.server.addr(), "test/a/1");
    BiStream st = co_await conn.open_bi();
    co_await write_message(st, bytes_of("close please"));
    std::string err = co_await awaited_error_of(async::with_timeout(read_message(st), std::chrono::seconds(5)));
    // The text is layered: the framing prefix, then the stream's "connection lost", then the close
    // itself with code and reason. A change of wording in any of these layers shows up here.
    EXPECT_EQ(err, "peer closed the stream: connection lost: closed by peer: 2 (not paired)");
    CloseInfo info = co_await async::with_timeout(conn.closed(), std::chrono::seconds(5));
    EXPECT_EQ(info.kind, CloseInfo::Kind::ApplicationClosed);
    EXPECT_EQ(info.code, 2u);
    EXPECT_EQ(info.reason, "not paired");
    // Stops the test before the dereference below when the handler has not stored a result.
    CO_ASSERT_TRUE(server_saw.has_value());
    EXPECT_EQ(server_saw->kind, CloseInfo::Kind::LocallyClosed);

    // And the other way round: the client closes, the handler sees code and reason.
    server_saw.reset();
    Connection second = co_await client.connect(s.server.addr(), "test/a/1");
    BiStream st2 = co_await second.open_bi();
    co_await write_message(st2, bytes_of("hi"));
    // Gives the handler 50 ms to read "hi" and reach closed(). If the close came first, accept_bi
    // or read_message could throw, and `server_saw` would never be set.
    asio::steady_timer settle(ex, std::chrono::milliseconds(50));
    co_await settle.async_wait(asio::use_awaitable);
    second.close(0, "done");
    // Polls for at most 100 times 20 ms, about two seconds, and stops as soon as the handler has
    // stored its result.
    for (int i = 0; i < 100 && !server_saw; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
    CO_ASSERT_TRUE(server_saw.has_value());
    EXPECT_EQ(server_saw->text(), "closed by peer: 0 (done)");
    co_await s.router.shutdown();
    co_await client.close();
  });
}

// One request byte selects the answer: 'a' gets 3 MiB and 17 bytes, 'b' just the first 10 bytes.
// The three blocks use one connection and a new stream each, so the failed read in the second must
// not spoil the third.
TEST(P2pEndpoint, StreamsReadExactlyReadToEndAndReportEarlyEnd) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, [](Connection conn) -> asio::awaitable<void> {
      for (;;) {
        BiStream st = co_await conn.accept_bi();
        std::vector<uint8_t> what(1);
        co_await st.read_exact(what);
        std::vector<uint8_t> payload(3 * 1024 * 1024 + 17);
        // The pattern repeats after 256 bytes because 7 is odd: byte 3 is 21 and byte 37 is 259
        // mod 256 = 3. Lost or swapped data thus shows up unless it is displaced by a multiple of
        // 256.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
        if (what[0] == 'b') payload.resize(10);
        co_await st.write_all(payload);
        st.finish();
      }
    });
    Endpoint client = loopback_endpoint(ex);
    Connection conn = co_await client.connect(s.server.addr(), "test/a/1");
    {
      BiStream st = co_await conn.open_bi();
      std::vector<uint8_t> a{'a'};
      co_await st.write_all(a);
      // The limit of 4 MiB lies above the 3145745 bytes sent, so read_to_end returns everything.
      auto all = co_await async::with_timeout(st.read_to_end(4 * 1024 * 1024), std::chrono::seconds(10));
      CO_ASSERT_EQ(all.size(), 3u * 1024 * 1024 + 17);
      bool intact = true;
      // Collected into one flag, so that damaged data gives one failure and not millions.
      for (size_t i = 0; i < all.size(); ++i) intact &= all[i] == static_cast<uint8_t>(i * 7);
      EXPECT_TRUE(intact);
    }
    {
      BiStream st = co_await conn.open_bi();
      std::vector<uint8_t> a{'a'};
      co_await st.write_all(a);
      // Same answer as before but a limit of 1 MiB, which is 1048576 bytes: the read must report
      // the limit and not hand back a shortened result.
      std::string err = co_await awaited_error_of(async::with_timeout(st.read_to_end(1024 * 1024), std::chrono::seconds(10)));
      EXPECT_EQ(err, "stream longer than 1048576 bytes");
    }
    {
      BiStream st = co_await conn.open_bi();
      std::vector<uint8_t> b{'b'};
      co_await st.write_all(b);
      // Takes 4 of the 10 bytes, whose values are 0, 7, 14 and 21, and leaves 6. The next
      // read_exact asks for 10 and so reports "6 of 10".
      std::vector<uint8_t> first(4);
      co_await st.read_exact(first);
      EXPECT_EQ(first, (std::vector<uint8_t>{0, 7, 14, 21}));
      std::vector<uint8_t> more(10);
      std::string err = co_await awaited_error_of(async::with_timeout(st.read_exact(more), std::chrono::seconds(5)));
      EXPECT_EQ(err, "stream finished early (6 of 10 bytes read)");
    }
    co_await s.router.shutdown();
    co_await client.close();
  });
}

// A peer that reads nothing of the stream it is given until told to, then reads it to its end
// or its reset (keeping what came before it).
struct HeldReader {
  explicit HeldReader(const asio::any_io_executor& ex) : changed(ex) {}
  // `go` is set by the test side and `done` by the reading side. Both announce a change through
  // the one signal `changed`, so a waiter has to check its own flag again after each wake-up.
  bool go = false, done = false;
  std::vector<uint8_t> got;
  std::string error;
  async::Signal changed;
  // Returns once the reader is done, whether it reached the end or an error. The object must
  // outlive the call; the tests hold it in a shared_ptr and wait for `done` themselves.
  asio::awaitable<void> read_when_told() {
    go = true;
    changed.notify();
    while (!done) co_await changed.wait();
  }
};

// Accepts the stream but leaves its data unread until `go`, so the sender runs into flow control.
// Taking the shared_ptr by value keeps the state alive for as long as this coroutine runs.
asio::awaitable<void> held_read(std::shared_ptr<HeldReader> r, Connection conn) {
  BiStream st = co_await conn.accept_bi();
  while (!r->go) co_await r->changed.wait();
  std::vector<uint8_t> chunk(64 * 1024);
  try {
    // Piece by piece, so that what came before a reset is kept.
    while (size_t n = co_await st.read_some(chunk)) r->got.insert(r->got.end(), chunk.begin(), chunk.begin() + n);
  } catch (const std::exception& e) {
    // An empty `error` later means that the stream ended normally, so the text is the tests' way
    // to tell an end from a reset.
    r->error = e.what();
  }
  // Set on both paths and before the notify, because a woken waiter looks at the flag at once.
  r->done = true;
  r->changed.notify();
  co_await conn.closed();
}

// How many bytes from `from` on equal `value`.
size_t run_of(const std::vector<uint8_t>& bytes, size_t from, uint8_t value) {
  size_t n = 0;
  while (from + n < bytes.size() && bytes[from + n] == value) ++n;
  return n;
}

// Large writes go out from the caller's buffer while they wait: once a write returns, the caller
// may change its buffer at once, whether the write ended because the peer's window was full (the
// rest copied) or because the peer took it.
TEST(P2pEndpoint, ALargeWriteSendsWhatItWasGivenThoughTheCallerReusesItsBuffer) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto reader = std::make_shared<HeldReader>(ex);
    // This lambda is not a coroutine itself. It passes its captured pointer by value to held_read,
    // so the running coroutine does not depend on the lambda object.
    auto s = serve(ex, [reader](Connection conn) { return held_read(reader, std::move(conn)); });
    Endpoint client = loopback_endpoint(ex);
    Connection conn = co_await client.connect(s.server.addr(), "test/a/1");
    BiStream st = co_await conn.open_bi();
    const size_t size = 3 * 1024 * 1024;
    std::vector<uint8_t> buffer(size, 'A');
    // The reader has not been told to start, so this call must return without the peer taking all
    // the data; otherwise the test would never reach the lines below.
    co_await st.write_all(buffer);  // more than the peer's window: it stops moving
    // Any byte of the first write still taken from this buffer would now arrive as 'B' and shorten
    // the run of 'A' checked at the end.
    std::fill(buffer.begin(), buffer.end(), 'B');
    asio::co_spawn(ex, reader->read_when_told(), asio::detached);
    co_await st.write_all(buffer);  // the peer reads along
    // The same trap for the second write: a 'C' in the received data would mean that the buffer
    // was still in use after write_all returned.
    std::fill(buffer.begin(), buffer.end(), 'C');
    st.finish();
    while (!reader->done) co_await reader->changed.wait();
    EXPECT_EQ(reader->error, "");
    CO_ASSERT_EQ(reader->got.size(), 2 * size);
    // Together with the total of 6291456 bytes, the two runs fix the exact content: 3 MiB of 'A'
    // directly followed by 3 MiB of 'B'.
    EXPECT_EQ(run_of(reader->got, 0, 'A'), size);
    EXPECT_EQ(run_of(reader->got, size, 'B'), size);
    co_await s.router.shutdown();
    co_await client.close();
  });
}

// A large write that is given up (here by a time limit, while the peer reads nothing) leaves
// none of the caller's bytes with the connection: what the peer gets later is what was written
// before the caller changed its buffer, or the stream's reset, never the changed bytes.
TEST(P2pEndpoint, AGivenUpLargeWriteNeverSendsWhatTheCallerChangesAfterIt) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto reader = std::make_shared<HeldReader>(ex);
    auto s = serve(ex, [reader](Connection conn) { return held_read(reader, std::move(conn)); });
    Endpoint client = loopback_endpoint(ex);
    Connection conn = co_await client.connect(s.server.addr(), "test/a/1");
    BiStream st = co_await conn.open_bi();
    {
      // 8 MiB is chosen to keep the write waiting past its 300 ms limit while the peer reads
      // nothing. The smaller 3 MiB write in the previous test does return in that situation.
      std::vector<uint8_t> buffer(8 * 1024 * 1024, 'A');
      std::string err =
          co_await awaited_error_of(async::with_timeout(st.write_all(buffer), std::chrono::milliseconds(300)));
      EXPECT_EQ(err, "timed out");
      // Marks the memory before it is freed, so bytes sent from it too late could be recognised as
      // 'B'.
      std::fill(buffer.begin(), buffer.end(), 'B');
    }  // and the buffer is gone
    asio::co_spawn(ex, reader->read_when_told(), asio::detached);
    const std::vector<uint8_t> tail(10, 'C');
    // Collects the error instead of throwing, because both outcomes are valid here: the stream may
    // still work after the abandoned write, or it may have been reset.
    std::string tail_err = co_await awaited_error_of(st.write_all(tail));
    st.finish();
    while (!reader->done) co_await reader->changed.wait();
    // How much of the abandoned write arrived is not fixed, so the checks are made relative to
    // this count.
    const size_t as = run_of(reader->got, 0, 'A');
    if (reader->error.empty()) {
      // Nothing sent was unacknowledged when the write was given up: the rest was copied.
      EXPECT_EQ(tail_err, "");
      EXPECT_EQ(reader->got.size(), as + tail.size());
      EXPECT_EQ(run_of(reader->got, as, 'C'), tail.size());
    } else {
      EXPECT_EQ(reader->error, "stream reset by peer: error 0");
      // Nothing may follow the 'A' bytes after a reset: neither a changed 'B' nor the tail.
      EXPECT_EQ(reader->got.size(), as);
    }
    co_await s.router.shutdown();
    co_await client.close();
  });
}

// Received data goes into chunks that are reused once read out: each of many short streams, in
// waves after chunks were read and freed, must read exactly its own bytes.
TEST(P2pEndpoint, ManyShortStreamsEachReadTheirOwnBytes) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, [](Connection conn) -> asio::awaitable<void> {
      for (;;) {
        BiStream st = co_await conn.accept_bi();
        auto got = co_await st.read_to_end(1 << 20);
        co_await st.write_all(got);
        st.finish();
      }
    });
    Endpoint client = loopback_endpoint(ex);
    Connection conn = co_await client.connect(s.server.addr(), "test/a/1");
    auto payload = [](size_t wave, size_t i) {
      // Sizes run from 1 to 9000 bytes. Wave 1, stream 2 gives (1994 + 131) % 9000 + 1 = 2126
      // bytes, and its byte 3 is 93 + 14 + 1 = 108, so mixed-up streams differ in length or
      // content.
      std::vector<uint8_t> out((i * 997 + wave * 131) % 9000 + 1);
      for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<uint8_t>(k * 31 + i * 7 + wave);
      return out;
    };
    constexpr size_t kStreams = 48;
    for (size_t wave = 0; wave < 3; ++wave) {
      std::vector<BiStream> streams;
      for (size_t i = 0; i < kStreams; ++i) {
        streams.push_back(co_await conn.open_bi());
        co_await streams.back().write_all(payload(wave, i));
        // The handler answers only after read_to_end, so without this finish it would wait
        // forever.
        streams.back().finish();
      }
      for (size_t i = 0; i < kStreams; ++i) {
        auto back = co_await async::with_timeout(streams[i].read_to_end(1 << 20), std::chrono::seconds(10));
        EXPECT_EQ(back, payload(wave, i)) << "wave " << wave << ", stream " << i;
      }
    }
    co_await s.router.shutdown();
    co_await client.close();
  });
}

// Reads `st` to its end into `got`, or its error into `error` when `got` is null.
asio::awaitable<void> read_answer(BiStream st, std::optional<std::vector<uint8_t>>* got, std::string* error,
                                  size_t* pending, async::Signal* done) {
  if (got) *got = co_await st.read_to_end(1 << 20);
  else *error = co_await awaited_error_of(st.read_to_end(1 << 20));
  --*pending;
  done->notify();
}

// Readers waiting on many streams of one connection at once are each woken by their own stream:
// answers in reverse order, one stream finished with nothing in it, and a reader still waiting
// when the connection is closed.
TEST(P2pEndpoint, ReadersWaitingOnManyStreamsEachGetTheirOwnAnswer) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr size_t kStreams = 24;
    auto answer = [](size_t i) {
      // Stream 5 gets an empty answer, stream 2 gets 3003 bytes. The reader of stream 5 must
      // therefore be woken by the end of the stream alone.
      std::vector<uint8_t> out(i == 5 ? 0 : i * 1500 + 3);
      for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<uint8_t>(k * 13 + i);
      return out;
    };
    auto s = serve(ex, [&](Connection conn) -> asio::awaitable<void> {
      std::vector<BiStream> streams(kStreams + 1);
      for (size_t k = 0; k < kStreams + 1; ++k) {
        BiStream st = co_await conn.accept_bi();
        std::vector<uint8_t> one(1);
        co_await st.read_exact(one);
        // The byte sent by the client is the stream's index, so the table does not rely on the
        // order of acceptance. at() throws for an index outside the 25 slots.
        streams.at(one[0]) = st;
      }
      // Testing before decrementing lets the unsigned index run from 23 down to 0 without
      // wrapping.
      for (size_t i = kStreams; i-- > 0;) {
        co_await streams[i].write_all(answer(i));
        streams[i].finish();
      }
      // The last stream is never answered.
      co_await conn.closed();
    });
    Endpoint client = loopback_endpoint(ex);
    Connection conn = co_await client.connect(s.server.addr(), "test/a/1");
    // Sized before the readers start and not resized later, since each reader holds a pointer to
    // its element.
    std::vector<std::optional<std::vector<uint8_t>>> got(kStreams);
    std::string unanswered;
    size_t pending = kStreams + 1;
    async::Signal done(ex);
    for (size_t i = 0; i < kStreams + 1; ++i) {
      BiStream st = co_await conn.open_bi();
      std::vector<uint8_t> one{static_cast<uint8_t>(i)};
      co_await st.write_all(one);
      asio::co_spawn(ex, read_answer(st, i < kStreams ? &got[i] : nullptr, &unanswered, &pending, &done),
                     asio::detached);
    }
    // Stops at one reader left, not zero: the last stream gets no answer and stays pending until
    // the connection is closed.
    auto all_answered = [&]() -> asio::awaitable<void> {
      while (pending > 1) co_await done.wait();
    };
    co_await async::with_timeout(all_answered(), std::chrono::seconds(10));
    for (size_t i = 0; i < kStreams; ++i) EXPECT_EQ(got[i], answer(i)) << "stream " << i;
    conn.close(0, "done");
    auto last = [&]() -> asio::awaitable<void> {
      while (pending > 0) co_await done.wait();
    };
    co_await async::with_timeout(last(), std::chrono::seconds(10));
    // The close made on this very side must wake the reader still waiting and give it an error.
    EXPECT_THAT(unanswered, HasSubstr("connection lost"));
    co_await s.router.shutdown();
    co_await client.close();
  });
}

TEST(P2pEndpoint, HandlersRunConcurrentlyPerConnection) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, [](Connection conn) -> asio::awaitable<void> {
      BiStream st = co_await conn.accept_bi();
      auto msg = co_await read_message(st);
      co_await write_message(st, msg);
      co_await conn.closed();
    });
    Endpoint a = loopback_endpoint(ex);
    Endpoint b = loopback_endpoint(ex);
    // `a` holds its connection open without finishing; `b` is still served meanwhile.
    Connection ca = co_await a.connect(s.server.addr(), "test/a/1");
    BiStream sa = co_await ca.open_bi();
    // Two of the four length bytes of a frame: the handler for `a` stays inside read_message for
    // the rest of the test.
    std::vector<uint8_t> partial{0, 0};
    co_await sa.write_all(partial);
    Connection cb = co_await b.connect(s.server.addr(), "test/a/1");
    BiStream sb = co_await cb.open_bi();
    co_await write_message(sb, bytes_of("ping"));
    auto back = co_await async::with_timeout(read_message(sb), std::chrono::seconds(5));
    EXPECT_EQ(text_of(back), "ping");
    co_await s.router.shutdown();
    co_await a.close();
    co_await b.close();
  });
}

// `first` takes a free port chosen by the system, and the two later endpoints ask for that same
// port: one while it is held, one after its release.
TEST(P2pEndpoint, BindsTheGivenPortOrFallsBackWhenTaken) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Endpoint first = loopback_endpoint(ex);
    auto port = first.bound_sockets().at(0).port();
    EXPECT_NE(port, 0);
    EndpointConfig cfg;
    cfg.relay_mode = RelayMode::Disabled;
    cfg.bind_addr_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port);
    Endpoint second = Endpoint::bind(ex, cfg);
    auto bound = second.bound_sockets();
    CO_ASSERT_EQ(bound.size(), 1u);
    EXPECT_TRUE(bound[0].address().is_v4());
    // A taken port must not make bind fail; the endpoint moves to another port and reports the
    // real one.
    EXPECT_NE(bound[0].port(), port);
    // Has to finish before the next bind, which expects the port to be free again.
    co_await first.close();
    // Free now: the configured port is used.
    Endpoint third = Endpoint::bind(ex, cfg);
    EXPECT_EQ(third.bound_sockets().at(0).port(), port);
    EXPECT_TRUE(third.bound_sockets().at(0).address().is_loopback());
    co_await second.close();
    co_await third.close();
  });
}

TEST(P2pEndpoint, SameKeyGivesSameIdAndAddressListsBoundPort) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    SecretKey key = SecretKey::generate();
    // The key is handed in, so the id can be compared with a value known beforehand.
    Endpoint a = loopback_endpoint(ex, {}, key);
    EXPECT_EQ(a.id(), key.public_key());
    EndpointAddr addr = a.addr();
    EXPECT_EQ(addr.id, key.public_key());
    EXPECT_TRUE(addr.relay_urls.empty());
    CO_ASSERT_EQ(addr.ip_addrs.size(), 1u);
    EXPECT_EQ(addr.ip_addrs[0], a.bound_sockets()[0]);
    co_await a.close();
    // An unspecified bind address lists the interface addresses, loopback last.
    EndpointConfig cfg;
    cfg.relay_mode = RelayMode::Disabled;
    Endpoint any = Endpoint::bind(ex, cfg);
    auto all = any.addr().ip_addrs;
    CO_ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.back().address().is_loopback());
    // Interface addresses must carry the port actually bound, since a peer dials them as they are.
    for (const auto& ep : all) EXPECT_EQ(ep.port(), any.bound_sockets()[0].port());
    co_await any.close();
  });
}

// Waiting for a relay must fail with an explanation when none can come. Disabled relays and the
// default configuration have different texts.
TEST(P2pEndpoint, OnlineWaitExplainsDirectOnlyModes) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EndpointConfig off;
    off.relay_mode = RelayMode::Disabled;
    Endpoint a = Endpoint::bind(ex, off);
    EXPECT_EQ(co_await awaited_error_of(a.online()),
              "relays are turned off; this endpoint connects over direct addresses only");
    EndpointConfig def;
    Endpoint b = Endpoint::bind(ex, def);
    EXPECT_EQ(co_await awaited_error_of(b.online()), kNoPublicRelays);
    // The same explanation must also be in notes(), where it can be read without waiting on
    // online().
    EXPECT_EQ(b.notes(), std::vector<std::string>{kNoPublicRelays});
    EXPECT_FALSE(b.home_relay().has_value());
    co_await a.close();
    co_await b.close();
  });
}

TEST(P2pEndpoint, ConnectWithoutAnyAddressFailsClearly) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Endpoint a = loopback_endpoint(ex);
    // A valid new key with empty address lists, so the missing address is the sole reason for the
    // failure.
    EndpointAddr nowhere{SecretKey::generate().public_key(), {}, {}, {}};
    std::string err = co_await awaited_error_of(a.connect(nowhere, "test/a/1"));
    EXPECT_TRUE(contains(err, "no direct address is known and no relay is in use")) << err;
    co_await a.close();
    // The same call now gives a different error: being closed takes precedence over the missing
    // address.
    EXPECT_EQ(co_await awaited_error_of(a.connect(nowhere, "test/a/1")), "endpoint closed");
  });
}

TEST(P2pEndpoint, ClosingTheEndpointEndsItsConnections) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, Router::Handler(&idle_handler));
    Endpoint client = loopback_endpoint(ex);
    Connection conn = co_await client.connect(s.server.addr(), "test/a/1");
    // Shutting down the router is the only step taken on the server side, so it must also close
    // the connection that the client still holds.
    co_await s.router.shutdown();
    CloseInfo info = co_await async::with_timeout(conn.closed(), std::chrono::seconds(5));
    // With an empty reason the text ends after the code, without the parentheses seen in "closed
    // by peer: 0 (done)".
    EXPECT_EQ(info.text(), "closed by peer: 0");
    // A stopped router's endpoint no longer answers.
    std::string err = co_await awaited_error_of(client.connect(s.server.addr(), "test/a/1"));
    EXPECT_FALSE(err.empty());
    co_await client.close();
  }, std::chrono::seconds(30));
}

}  // namespace
}  // namespace qb::p2p
