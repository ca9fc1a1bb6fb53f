// A connected stream pair over two loopback endpoints, for the remote suites: `client` is the
// stream the test opened, `server()` the one the accepting side got.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "p2p/endpoint.hpp"
#include "p2p/p2p_testing.hpp"

namespace qb::remote::testing {

using namespace qb::p2p::testing;
using p2p::BiStream;
using p2p::Connection;

struct StreamPair {
  p2p::Endpoint server_end, client_end;
  p2p::Router router;
  Connection conn;
  BiStream client;
  std::shared_ptr<std::optional<BiStream>> accepted = std::make_shared<std::optional<BiStream>>();

  // The server's stream, once the client's first bytes made it appear.
  asio::awaitable<BiStream*> server() {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 250 && !*accepted; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (!*accepted) throw Error("no stream accepted");
    co_return &**accepted;
  }

  asio::awaitable<void> shutdown() {
    co_await router.shutdown();
    co_await client_end.close();
  }
};

inline asio::awaitable<std::unique_ptr<StreamPair>> connect_stream_pair() {
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_unique<StreamPair>(StreamPair{loopback_endpoint(ex), loopback_endpoint(ex), {}, {}, {}});
  auto slot = p->accepted;
  p->router = p2p::Router::builder(p->server_end)
                  .accept("test/remote/1",
                          [slot](Connection conn) -> asio::awaitable<void> {
                            *slot = co_await conn.accept_bi();
                            co_await conn.closed();
                          })
                  .spawn();
  p->conn = co_await p->client_end.connect(p->server_end.addr(), "test/remote/1");
  p->client = co_await p->conn.open_bi();
  co_return p;
}

}  // namespace qb::remote::testing
