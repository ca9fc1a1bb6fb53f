// Direct QUIC connections between endpoints on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/framing.hpp"
#include "p2p_testing.hpp"

namespace qb::p2p {
namespace {

using namespace qb::p2p::testing;
using ::testing::HasSubstr;

TEST(P2pEndpoint, ConnectsDirectlyAndExchangesFramedMessagesBothWays) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Endpoint server = loopback_endpoint(ex);
    Endpoint client = loopback_endpoint(ex);
    Signal served(ex);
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
                                  co_await conn.closed();
                                  done = true;
                                  served.notify();
                                })
                        .spawn();
    Connection conn = co_await with_timeout(client.connect(server.addr(), "test/echo/1"), std::chrono::seconds(5));
    EXPECT_EQ(conn.remote_id(), server.id());
    EXPECT_EQ(conn.alpn(), "test/echo/1");
    EXPECT_FALSE(conn.is_relayed());
    BiStream s = co_await conn.open_bi();
    for (std::string text : std::vector<std::string>{"hello", "x", std::string(200000, 'q') + "end"}) {
      co_await write_message(s, bytes_of(text));
      auto back = co_await with_timeout(read_message(s), std::chrono::seconds(5));
      std::string expect(text.rbegin(), text.rend());
      EXPECT_EQ(text_of(back), expect);
    }
    co_await write_message(s, {});
    auto rest = co_await with_timeout(s.read_to_end(16), std::chrono::seconds(5));
    EXPECT_TRUE(rest.empty());
    conn.close(0, "done");
    while (!done) co_await with_timeout(served.wait(), std::chrono::seconds(5));
    EXPECT_EQ(seen_peer, client.id().to_string());
    co_await router.shutdown();
    co_await client.close();
  });
}

}  // namespace
}  // namespace qb::p2p
