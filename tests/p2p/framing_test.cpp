// Message framing over real endpoint streams: exact bytes on the wire, limits, early ends.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "p2p/framing.hpp"
#include "p2p/p2p_testing.hpp"

namespace qb::p2p {
namespace {

using namespace qb::p2p::testing;

// A connected pair of streams: `a` on the client, `b` on the server (accepted once `a` wrote).
struct Pair {
  Endpoint server, client;
  Router router;
  Connection conn;
  BiStream a;
};

// Filled by the router's handler and polled by the test. The handler returns right after storing
// both, so the shared object keeps the server's handles available to the test.
struct Accepted {
  std::optional<Connection> conn;
  std::optional<BiStream> stream;
};

// The server learns of a QUIC stream from its first data, so the returned pair is only half set
// up: the caller must write on `a` before accepted_stream can succeed.
asio::awaitable<Pair> make_pair(std::shared_ptr<Accepted> accepted) {
  auto ex = co_await asio::this_coro::executor;
  // The members are set by position, and the last three start empty because each needs the one
  // before it: router, then connection, then stream.
  Pair p{loopback_endpoint(ex), loopback_endpoint(ex), {}, {}, {}};
  p.router = Router::builder(p.server)
                 .accept("test/f/1",
                         [accepted](Connection conn) -> asio::awaitable<void> {
                           accepted->conn = conn;
                           accepted->stream = co_await conn.accept_bi();
                         })
                 .spawn();
  p.conn = co_await p.client.connect(p.server.addr(), "test/f/1");
  p.a = co_await p.conn.open_bi();
  co_return p;
}

asio::awaitable<BiStream*> accepted_stream(std::shared_ptr<Accepted> accepted) {
  auto ex = co_await asio::this_coro::executor;
  // Waits at most 250 times 20 ms, about five seconds, and then throws instead of leaving the test
  // hanging.
  for (int i = 0; i < 250 && !accepted->stream; ++i) {
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  if (!accepted->stream) throw Error("no stream accepted");
  // Points into the shared object, so it is valid only while `accepted` lives and its `stream` is
  // not replaced.
  co_return &*accepted->stream;
}

// Waits for the stream itself, so it can be started together with the write that makes the stream
// appear.
asio::awaitable<std::vector<uint8_t>> read_accepted(std::shared_ptr<Accepted> accepted) {
  BiStream* b = co_await accepted_stream(accepted);
  co_return co_await read_message(*b);
}

asio::awaitable<void> shutdown(Pair& p) {
  co_await p.router.shutdown();
  co_await p.client.close();
}

TEST(P2pFraming, WritesLengthThenBytesAndReadsFramesInOrder) {
  run_async([]() -> asio::awaitable<void> {
    auto accepted = std::make_shared<Accepted>();
    Pair p = co_await make_pair(accepted);
    co_await write_message(p.a, bytes_of("abc"));
    co_await write_message(p.a, {});
    co_await write_message(p.a, bytes_of("second"));
    BiStream* b = co_await accepted_stream(accepted);
    // Read raw to see the framing: 4 + 3 bytes for "abc" and 4 + 0 for the empty message. The
    // length is big-endian, and "second" must remain whole for the next read.
    std::vector<uint8_t> wire(11);
    co_await async::with_timeout(b->read_exact(wire), std::chrono::seconds(5));
    EXPECT_EQ(wire, (std::vector<uint8_t>{0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0}));
    EXPECT_EQ(text_of(co_await async::with_timeout(read_message(*b), std::chrono::seconds(5))), "second");
    // The stream stays open for more frames after a write, both ways.
    co_await write_message(*b, bytes_of("reply"));
    co_await write_message(*b, {});
    EXPECT_EQ(text_of(co_await async::with_timeout(read_message(p.a), std::chrono::seconds(5))), "reply");
    EXPECT_TRUE((co_await async::with_timeout(read_message(p.a), std::chrono::seconds(5))).empty());
    co_await shutdown(p);
  });
}

TEST(P2pFraming, AcceptsTheLimitAndRefusesOneByteMore) {
  run_async([]() -> asio::awaitable<void> {
    auto accepted = std::make_shared<Accepted>();
    Pair p = co_await make_pair(accepted);
    std::vector<uint8_t> big(kMaxMessage, 0x5a);
    // A last byte unlike the others shows whether the very end of the message arrived in its
    // place.
    big.back() = 0x01;
    // Write and read at once: the writer waits on flow control until the reader takes bytes.
    using namespace boost::asio::experimental::awaitable_operators;
    // Runs both until they finish. The write yields no value, so `got` is just the message read.
    auto got = co_await (write_message(p.a, big) && read_accepted(accepted));
    BiStream* b = co_await accepted_stream(accepted);
    EXPECT_EQ(got.size(), kMaxMessage);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both large buffers.
    EXPECT_TRUE(got == big);
    std::vector<uint8_t> header{0x04, 0x00, 0x00, 0x01};  // 67108865
    // Only the length is sent, without a body, so the refusal has to come from the header alone.
    co_await p.a.write_all(header);
    std::string err = co_await awaited_error_of(async::with_timeout(read_message(*b), std::chrono::seconds(5)));
    EXPECT_EQ(err, "message too large (67108865 bytes)");
    std::vector<uint8_t> huge{0xff, 0xff, 0xff, 0xff};
    co_await write_message(*b, {});
    co_await b->write_all(huge);
    // Takes the empty message written before the bad header; its result is replaced by the next
    // read, which meets the oversized length.
    err = co_await awaited_error_of(async::with_timeout(read_message(p.a), std::chrono::seconds(5)));
    err = co_await awaited_error_of(async::with_timeout(read_message(p.a), std::chrono::seconds(5)));
    EXPECT_EQ(err, "message too large (4294967295 bytes)");
    co_await shutdown(p);
  }, std::chrono::seconds(60));
}

// A reader that asks for room as the body grows is asked before each growth, each time for no
// more than it already holds (or the first step): the sender here holds back the rest of the
// body until the reader has asked for 256 KiB, and the reader asks nothing more meanwhile.
TEST(P2pFraming, ABodyAsksForRoomAsItsBytesComeIn) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto accepted = std::make_shared<Accepted>();
    Pair p = co_await make_pair(accepted);
    // 1048576 bytes, which is 0x00100000 and so matches the header bytes below.
    constexpr uint32_t kLen = 1 << 20;
    constexpr size_t kFirst = 200 << 10;
    const std::vector<uint8_t> header{0x00, 0x10, 0x00, 0x00}, first(kFirst, 'x');
    co_await p.a.write_all(header);
    co_await p.a.write_all(first);
    BiStream* b = co_await accepted_stream(accepted);
    EXPECT_EQ(co_await read_frame_length(*b), std::optional<uint32_t>(kLen));
    std::vector<size_t> asked;
    size_t room_total = 0;
    const BodyRoom room = [&](size_t more) -> asio::awaitable<void> {
      asked.push_back(more);
      room_total += more;
      // The first three requests, 64 + 64 + 128 KiB, reach this total. The 200 KiB already sent
      // cannot fill that room, so the reader must get more bytes before it may ask again.
      if (room_total != 256u << 10) co_return;
      auto rest = [&p]() -> asio::awaitable<void> { co_await p.a.write_all(std::vector<uint8_t>(kLen - kFirst, 'y')); };
      asio::co_spawn(ex, rest(), asio::detached);
    };
    std::vector<uint8_t> body;
    co_await async::with_timeout(read_frame_body_into(*b, kLen, body, room), std::chrono::seconds(10));
    // Each step after the first equals the sum of those before it, and all five add up to 1024
    // KiB, the full body.
    const std::vector<size_t> steps{64 << 10, 64 << 10, 128 << 10, 256 << 10, 512 << 10};
    EXPECT_EQ(asked, steps);
    EXPECT_EQ(body.size(), kLen);
    EXPECT_EQ(body[kFirst - 1], 'x');
    EXPECT_EQ(body[kFirst], 'y');
    co_await shutdown(p);
  });
}

TEST(P2pFraming, StreamEndingInsideAFrameIsPeerClosed) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool close_connection;
    std::string cause;
  };
  std::vector<Case> cases{
      {{0, 0}, false, "stream finished early (2 of 4 bytes read)"},
      {{0, 0, 0, 5, 'a', 'b'}, false, "stream finished early (2 of 5 bytes read)"},
      {{0, 0, 0, 5, 'a'}, true, "connection lost: closed by peer: 9 (gone)"},
  };
  for (const auto& c : cases) {
    // Each case gets its own connected pair, because it ends the stream or the connection it uses.
    run_async([&]() -> asio::awaitable<void> {
      auto accepted = std::make_shared<Accepted>();
      Pair p = co_await make_pair(accepted);
      co_await p.a.write_all(c.bytes);
      BiStream* b = co_await accepted_stream(accepted);
      if (c.close_connection) {
        // Takes the sent bytes off the stream before closing, so they have surely arrived and the
        // next read meets the close instead of data.
        std::vector<uint8_t> first(c.bytes.size());
        co_await b->read_exact(first);
        p.conn.close(9, "gone");
      } else {
        // Ends the stream but not the connection. The count in the error then tells which part was
        // cut: 2 of 4 is the length, 2 of 5 the body.
        p.a.finish();
      }
      std::string err = co_await awaited_error_of(async::with_timeout(read_message(*b), std::chrono::seconds(5)));
      EXPECT_EQ(err, "peer closed the stream: " + c.cause);
      co_await shutdown(p);
    });
  }
}

}  // namespace
}  // namespace qb::p2p
