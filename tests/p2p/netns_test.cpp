// Endpoints in separate network namespaces that can reach the relay but not each other.
// Needs the right to create namespaces (root or CAP_SYS_ADMIN); skipped otherwise.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <future>
#include <thread>

#include "p2p/framing.hpp"
#include "p2p/p2p_testing.hpp"
#include "p2p/relay_server.hpp"
#include "testing/netns.hpp"
#include "testing/testing.hpp"

namespace qb::p2p {
namespace {

using namespace qb::p2p::testing;

// An io_context on a thread that lives in a network namespace: sockets made there belong to it.
struct NsThread {
  asio::io_context io;
  // Without the guard run() would return as soon as no work is pending, and a later call() would
  // have no thread to run on. It is built from `io`, so it has to be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread;
  bool entered = false;

  // Blocks until the thread has tried to enter the namespace. On failure the thread exits without
  // running `io`, so `entered` must be checked before call() is used.
  explicit NsThread(const std::string& ns) {
    std::promise<bool> ready;
    thread = std::thread([this, ns, &ready] {
      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      // setns with CLONE_NEWNET moves only the calling thread, so it must run here, before
      // io.run() can create sockets. Membership outlasts the descriptor, which can be closed right
      // away.
      bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      ready.set_value(ok);
      if (ok) io.run();
    });
    entered = ready.get_future().get();
  }
  // stop() makes run() return even with work pending, and the join must finish before `io` is
  // destroyed.
  ~NsThread() {
    guard.reset();
    io.stop();
    thread.join();
  }
  // Runs `body` on this thread; fails past `limit`.
  void call(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Shared with the completion handler, so the promise still exists if the coroutine finishes
    // after the limit has passed. The caller blocks meanwhile; a call from this NsThread's own
    // thread would stall until the limit, since `io` could not run the body.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::co_spawn(io, std::move(body), [done](std::exception_ptr e) {
      if (e) {
        done->set_exception(e);
      } else {
        done->set_value();
      }
    });
    if (future.wait_for(limit) != std::future_status::ready) throw Error("namespace step did not finish in time");
    // Rethrows on the calling thread whatever the body threw.
    future.get();
  }
};

asio::awaitable<void> echo(Connection conn) {
  BiStream st = co_await conn.accept_bi();
  for (;;) {
    auto msg = co_await read_message(st);
    co_await write_message(st, msg);
  }
}

TEST(P2pNetns, EndpointsThatReachOnlyTheRelayTalkThroughIt) {
  qb::testing::NetNamespaces ns;
  std::string why;
  auto first = ns.try_add("qbp2p_a", why);
  if (!first) GTEST_SKIP() << "cannot create network namespaces here: " << why;
  const std::string a = *first, b = ns.add("qbp2p_b"), r = ns.add("qbp2p_r");
  // a <-> r on 10.201.1.0/24, b <-> r on 10.201.2.0/24; r does not forward.
  ns.veth(a, "qa", "10.201.1.1/24", r, "qra", "10.201.1.2/24");
  ns.veth(b, "qb", "10.201.2.1/24", r, "qrb", "10.201.2.2/24");

  // Declared after `ns`, so the threads are joined before the namespaces object is destroyed.
  NsThread relay_side(r), server_side(b), client_side(a);
  ASSERT_TRUE(relay_side.entered && server_side.entered && client_side.entered);

  std::shared_ptr<RelayServer> relay;
  relay_side.call([&]() -> asio::awaitable<void> {
    RelayServerConfig rc;
    rc.bind = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0);
    relay = RelayServer::start(co_await asio::this_coro::executor, rc);
    co_return;
  });
  std::string port = std::to_string(relay->local_endpoint().port());

  // Each side names the same relay by the address on its own link, as r does not forward between
  // the two networks.
  auto config = [&](const std::string& relay_host) {
    EndpointConfig cfg;
    cfg.relay_mode = RelayMode::Custom;
    cfg.relays = {RelayNode{"http://" + relay_host + ":" + port, std::nullopt}};
    cfg.handshake_timeout = std::chrono::seconds(2);
    cfg.direct_attempt = std::chrono::milliseconds(500);
    return cfg;
  };

  Endpoint server;
  Router router;
  EndpointAddr server_addr;
  server_side.call([&]() -> asio::awaitable<void> {
    server = Endpoint::bind(co_await asio::this_coro::executor, config("10.201.2.2"));
    router = Router::builder(server).accept("test/ns/1", Router::Handler(&echo)).spawn();
    co_await async::with_timeout(server.online(), std::chrono::seconds(5));
    server_addr = server.addr();
  });
  // The server's address lists its own interface addresses, which the client cannot reach.
  bool lists_private = false;
  // Makes sure the client is really given the unreachable address; otherwise the failed direct
  // attempt below would prove little.
  for (const auto& ep : server_addr.ip_addrs) lists_private |= ep.address().to_string() == "10.201.2.1";
  EXPECT_TRUE(lists_private);

  Endpoint client;
  client_side.call([&]() -> asio::awaitable<void> {
    client = Endpoint::bind(co_await asio::this_coro::executor, config("10.201.1.2"));
    co_await async::with_timeout(client.online(), std::chrono::seconds(5));
    // Directly it cannot get through.
    EndpointAddr direct_only = server_addr;
    direct_only.relay_urls.clear();
    auto ex = co_await asio::this_coro::executor;
    EndpointConfig off;
    // A separate endpoint without relays makes the attempt, so it cannot fall back on the relay
    // that `client` is already connected to.
    off.relay_mode = RelayMode::Disabled;
    off.handshake_timeout = std::chrono::seconds(1);
    off.direct_attempt = std::chrono::milliseconds(300);
    Endpoint lone = Endpoint::bind(ex, off);
    std::string direct_err = co_await awaited_error_of(lone.connect(direct_only, "test/ns/1"));
    EXPECT_TRUE(contains(direct_err, "connecting to " + server_addr.id.fmt_short())) << direct_err;
    co_await lone.close();

    // Through the relay it works, and stays there since no direct path answers.
    Connection conn = co_await async::with_timeout(client.connect(server_addr, "test/ns/1"), std::chrono::seconds(10));
    EXPECT_TRUE(conn.is_relayed());
    BiStream st = co_await conn.open_bi();
    std::vector<uint8_t> msg(100000, 7);
    co_await write_message(st, msg);
    EXPECT_TRUE((co_await async::with_timeout(read_message(st), std::chrono::seconds(10))) == msg);
    // Waits three times the 500 ms direct_attempt, giving a switch to a direct path time to show
    // before is_relayed() is checked again.
    asio::steady_timer settle(ex, std::chrono::milliseconds(1500));
    co_await settle.async_wait(asio::use_awaitable);
    EXPECT_TRUE(conn.is_relayed());
    co_await write_message(st, bytes_of("still relayed"));
    EXPECT_EQ(text_of(co_await async::with_timeout(read_message(st), std::chrono::seconds(10))), "still relayed");
    conn.close(0, "done");
    co_await client.close();
    client = Endpoint();  // released on its own thread
  }, std::chrono::seconds(40));

  // The relay is stopped last, after both endpoints using it have been released. Each object is
  // released on the thread that runs its executor, so its teardown does not race with handlers
  // there.
  server_side.call([&]() -> asio::awaitable<void> {
    co_await router.shutdown();
    router = Router();
    server = Endpoint();
  });
  relay_side.call([&]() -> asio::awaitable<void> {
    relay->stop();
    relay.reset();
    co_return;
  });
}

}  // namespace
}  // namespace qb::p2p
