// Frames and request/reply records over real loopback streams: the bytes on the wire, the limit,
// clean and broken ends, bodies that are not JSON.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/timeout.hpp"
#include "remote/frames.hpp"
#include "remote/remote_testing.hpp"

namespace qb::remote {
namespace {

using namespace qb::remote::testing;

// Bounds a single wait inside a test, not the whole test, so a reply that never comes ends that
// wait.
constexpr auto kFramesWait = std::chrono::seconds(10);

// Builds a frame by hand: the length as four bytes, highest first, then the body. `len` is not
// checked against the body, so a case can announce more than it sends: frame_bytes(5, "[1") gives
// 00 00 00 05 5b 31.
std::vector<uint8_t> frame_bytes(uint32_t len, std::string_view body) {
  std::vector<uint8_t> out{static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                           static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(RemoteFrames, WritesCompactSortedBodiesAndReadsThemBack) {
  run_async([]() -> asio::awaitable<void> {
    auto p = co_await connect_stream_pair();
    OrderedJson built;  // keys given in the order value, ok, id
    built["value"] = Json{{"b", 1}, {"a", Json::array({1, "x"})}};
    built["ok"] = true;
    built["id"] = 7;
    // Going through text turns the insertion-ordered object into a Json, whose keys come out
    // sorted: id, ok, value, and inside value a before b.
    co_await write_frame(p->client, Json::parse(built.dump()));
    BiStream* server = co_await p->server();
    const std::string body = R"({"id":7,"ok":true,"value":{"a":[1,"x"],"b":1}})";
    // Read raw, without read_frame, so the writer is checked against independent bytes. The body
    // is 46 characters long, so the prefix must be 00 00 00 2e.
    std::vector<uint8_t> wire(4 + body.size());
    co_await async::with_timeout(server->read_exact(wire), kFramesWait);
    EXPECT_EQ(wire, frame_bytes(static_cast<uint32_t>(body.size()), body));
    // Replies of both forms read back whole, then the peer's clean finish is the end of stream.
    const Json ok = reply_ok(Json("r1"), Json{{"n", 1}});
    // The null id stays in the reply as "id":null; it is not left out.
    const Json failed = reply_error(nullptr, std::string("reading x: No such file or directory (os error 2)"));
    co_await write_frame(*server, ok);
    co_await write_frame(*server, failed);
    server->finish();
    auto first = co_await async::with_timeout(read_frame(p->client), kFramesWait);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(frame_body(*first), R"({"id":"r1","ok":true,"value":{"n":1}})");
    auto second = co_await async::with_timeout(read_frame(p->client), kFramesWait);
    CO_ASSERT_TRUE(second.has_value());
    // The j delimiter is needed because the text itself contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    EXPECT_EQ(frame_body(*second), R"j({"error":"reading x: No such file or directory (os error 2)","id":null,"ok":false})j");
    // A finish exactly between two frames gives an empty optional, not an error.
    EXPECT_FALSE((co_await async::with_timeout(read_frame(p->client), kFramesWait)).has_value());
    co_await p->shutdown();
  });
}

TEST(RemoteFrames, ReadsBodiesOrNamesWhatIsWrong) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string value;  // the body as written back, when it reads
    std::string error;  // else the whole error text
  };
  const std::string request = R"({"id":1,"name":"list"})";
  // The request is 22 characters, so the stray x is at column 23, while a trailing newline is
  // accepted as whitespace. Both oversized frames carry only two body bytes: the error has to come
  // from the prefix alone, since a reader waiting for the announced body would run into the
  // timeout.
  std::vector<Case> cases{
      {frame_bytes(uint32_t(request.size() + 1), request + "\n"), request, ""},
      {frame_bytes(uint32_t(request.size() + 1), request + "x"), "", "trailing characters at line 1 column 23"},
      {frame_bytes(2, "[]"), "[]", ""},
      {frame_bytes(0, ""), "", "EOF while parsing a value at line 1 column 0"},
      {frame_bytes(3, "{x}"), "", "key must be a string at line 1 column 2"},
      {frame_bytes(kMaxFrame + 1, "{}"), "", "frame too large (16777217 bytes)"},
      {frame_bytes(0xffffffffu, "{}"), "", "frame too large (4294967295 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + c.error);
    run_async([&]() -> asio::awaitable<void> {
      auto p = co_await connect_stream_pair();
      co_await p->client.write_all(c.bytes);
      BiStream* server = co_await p->server();
      std::optional<Json> got;
      // The lambda's captures live in the closure, not in the coroutine. The closure is a
      // temporary that lasts until this whole statement ends, so the call and the co_await must
      // stay in one statement.
      std::string err = co_await awaited_error_of([&]() -> asio::awaitable<void> {
        got = co_await async::with_timeout(read_frame(*server), kFramesWait);
      }());
      EXPECT_EQ(err, c.error);
      if (c.error.starts_with("frame too large")) {
        // Nothing of the body was taken: its bytes are still there to read.
        std::vector<uint8_t> rest(2);
        co_await async::with_timeout(server->read_exact(rest), kFramesWait);
        EXPECT_EQ(text_of(rest), "{}");
      }
      if (c.error.empty()) {
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(frame_body(*got), c.value);
      }
      co_await p->shutdown();
    });
  }
}

TEST(RemoteFrames, AnEndInsideAFrameIsConnectionLost) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool close_connection;
    std::string error;
  };
  // The prefix and the body are counted apart: two bytes of the prefix give "2 of 4", and after a
  // whole prefix two bytes of the body give "2 of 5".
  std::vector<Case> cases{
      {{0, 0}, false, "connection lost: stream finished early (2 of 4 bytes read)"},
      {frame_bytes(5, "[1"), false, "connection lost: stream finished early (2 of 5 bytes read)"},
      {frame_bytes(5, "["), true, "connection lost: connection lost: closed by peer: 9 (gone)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    run_async([&]() -> asio::awaitable<void> {
      auto p = co_await connect_stream_pair();
      co_await p->client.write_all(c.bytes);
      BiStream* server = co_await p->server();
      if (c.close_connection) {
        // Everything sent is taken before the close, so read_frame starts with no bytes waiting
        // and meets the close itself. Unlike a finish between frames, this is an error and carries
        // the code 9 and the reason.
        std::vector<uint8_t> first(c.bytes.size());
        co_await server->read_exact(first);
        p->conn.close(9, "gone");
      } else {
        p->client.finish();
      }
      EXPECT_EQ(co_await awaited_error_of(async::with_timeout(read_frame(*server), kFramesWait)), c.error);
      co_await p->shutdown();
    });
  }
}

TEST(RemoteFrames, TheLimitItselfIsAllowed) {
  run_async([]() -> asio::awaitable<void> {
    auto p = co_await connect_stream_pair();
    // A JSON string filling the limit exactly: two quotes around kMaxFrame - 2 letters.
    const Json big = std::string(kMaxFrame - 2, 'q');
    using namespace boost::asio::experimental::awaitable_operators;
    auto read_big = [&]() -> asio::awaitable<std::optional<Json>> {
      BiStream* server = co_await p->server();
      co_return co_await read_frame(*server);
    };
    // Writing and reading run side by side, so the test doesn't need the stream to hold 16 MiB
    // that nobody reads. The write yields no value, so the combined result is just what read_big
    // returns. The 60 seconds here run out before the 90 given to the whole test.
    auto got = co_await async::with_timeout(write_frame(p->client, big) && read_big(), std::chrono::seconds(60));
    CO_ASSERT_TRUE(got.has_value());
    // Compared with == so that a failure doesn't print two strings of 16 MiB.
    EXPECT_TRUE(*got == big);
    co_await p->shutdown();
  }, std::chrono::seconds(90));
}

TEST(RemoteFrames, RequestsReadFieldByField) {
  struct Case {
    std::string body;
    std::string id, name, args;  // as written back
  };
  // A missing or mistyped field falls back by itself without refusing the request: id to null,
  // name to "", args to {}. An explicit null in args is kept as null, and a body that is not an
  // object gets all three defaults.
  std::vector<Case> cases{
      {R"({"id":1,"name":"list","args":{"a":1}})", "1", "list", R"({"a":1})"},
      {R"({"id":"x","name":"list"})", R"("x")", "list", "{}"},
      {R"({"name":5,"args":null})", "null", "", "null"},
      {R"({"id":{"k":[1]},"args":[1,2]})", R"({"k":[1]})", "", "[1,2]"},
      {R"([1,2])", "null", "", "{}"},
      {R"("list")", "null", "", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RemoteRequest r = RemoteRequest::from_json(parse_json_strict(c.body));
    EXPECT_EQ(frame_body(r.id), c.id);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(frame_body(r.args), c.args);
  }
}

}  // namespace
}  // namespace qb::remote
