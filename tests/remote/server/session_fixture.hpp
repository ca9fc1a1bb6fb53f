// A desktop for the session-server suites: a real session registry in a data folder of its own, a
// replica whose device map lists the phones, the session server on a loopback endpoint under the
// current and legacy protocol names, and phones that connect with keys of their own and speak the
// protocol's frames. Tests run as coroutines on one I/O thread, with a pool for blocking work.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/replica/devices.hpp"
#include "core/store/store.hpp"
#include "crdt/replica.hpp"
#include "p2p/p2p_testing.hpp"
#include "platform/legacy/legacy_names.hpp"
#include "platform/time.hpp"
#include "remote/frames.hpp"
#include "remote/server/session_server.hpp"
#include "session/runtime/loader.hpp"
#include "sync/pairing.hpp"
#include "sync/shared_store.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::remote::server::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// One phone: its own endpoint and key, one stream, the event frames seen between replies.
struct Phone {
  p2p::Endpoint end;
  p2p::Connection conn;
  p2p::BiStream stream;
  std::vector<Json> events;
  int next_id = 1;

  std::string id() const { return end.id().to_string(); }

  asio::awaitable<void> send(const Json& request) { co_await write_frame(stream, request); }

  // The next frame that is a reply (event frames on the way are kept in `events`).
  asio::awaitable<Json> reply() {
    for (;;) {
      std::optional<Json> frame = co_await read_frame(stream);
      if (!frame) throw Error("the server finished the stream");
      if (frame->contains("ok")) co_return *frame;
      events.push_back(std::move(*frame));
    }
  }

  // Sends {id, name, args} and gives the reply.
  asio::awaitable<Json> call(const std::string& name, Json args = Json::object()) {
    const Json request{{"args", std::move(args)}, {"id", next_id++}, {"name", name}};
    co_await send(request);
    co_return co_await reply();
  }

  // The next event frame's `event`.
  asio::awaitable<Json> event() {
    if (!events.empty()) {
      Json e = events.front()["event"];
      events.erase(events.begin());
      co_return e;
    }
    std::optional<Json> frame = co_await read_frame(stream);
    if (!frame) throw Error("the server finished the stream");
    if (frame->contains("ok")) throw Error("a reply where an event was expected: " + frame->dump());
    co_return (*frame)["event"];
  }

  asio::awaitable<void> close() {
    conn.close(0, "done");
    co_await end.close();
  }
};

class SessionServerTest : public ::testing::Test {
 protected:
  // A stand-in browser can be busy in chromium for seconds on a loaded machine with nothing
  // crossing the connection; the loopback default of five would drop it.
  static constexpr std::chrono::milliseconds kQuietLimit{60'000};

  SessionServerTest() : events(kSessionEventRoom) {
    data = temp / "data";
    fs::create_directories(data);
    fs::create_directories(temp / "home");
    fs::create_directories(temp / "work");
    env.set("HOME", (temp / "home").string());
    env.set("SHELL", "/bin/sh");
  }

  ~SessionServerTest() override {
    if (manager.operator->()) session::live::shutdown_sessions(manager);
  }

  // Starts the registry (events into `events`, whose room the test may have changed), the
  // endpoint, the device map with this desktop, and the server with what `install` adds.
  void start(const std::function<void(SessionServer&)>& install = {}) {
    session::runtime::LoadOptions options;
    options.report = [](std::string_view) {};
    SessionEvents sink = events;
    manager = session::runtime::load_sessions(data, [sink](const session::SessionEvent& e) { sink.send(e); }, options);
    server_end = p2p::testing::loopback_endpoint(io.get_executor(), {}, std::nullopt, kQuietLimit);
    const fs::path replica = temp / "sync" / "replica.automerge";
    fs::create_directories(replica.parent_path());
    inner = std::shared_ptr<sync::Inner>(new sync::Inner{
        .replica_path = replica,
        .endpoint_id = server_end.id(),
        .id = server_end.id().to_string(),
        .name = "desk",
        .store = std::make_shared<sync::SharedStore>(core::store::Store::open(temp / "quillbarrow.db")),
        .io = io.get_executor(),
        .work = pool.get_executor(),
        .devices = sync::DeviceMapCache(replica, io.get_executor(), pool.get_executor()),
    });
    add_device(inner->id, "desk");
    auto server = std::make_shared<SessionServer>(SessionServer{
        .session_handles = manager,
        .session_events = events,
        .sync_context = inner,
        .blocking = pool.get_executor(),
    });
    if (install) install(*server);
    this->server = server;
    p2p::Router::Handler handler = [server](p2p::Connection conn) -> asio::awaitable<void> {
      co_await accept_session(server, std::move(conn));
    };
    auto shared_inner = inner;
    p2p::Router::Handler pair = [shared_inner](p2p::Connection conn) -> asio::awaitable<void> {
      co_await sync::accept_pairing(shared_inner, std::move(conn));
    };
    router = p2p::Router::builder(server_end)
                 .accept(sync::kPairAlpn, pair)
                 .accept(kSessionAlpn, handler)
                 .accept(std::string(*legacy_alpn(kSessionAlpn)), handler)
                 .spawn();
  }

  void add_device(const std::string& id, const std::string& name) {
    crdt::Replica replica = crdt::open_replica(inner->replica_path);
    core::replica::add_device(replica, id, name, now());
    crdt::save_replica(replica);
  }
  void revoke(const std::string& id) {
    crdt::Replica replica = crdt::open_replica(inner->replica_path);
    core::replica::revoke_device(replica, id, now());
    crdt::save_replica(replica);
  }

  // A phone with a fresh key (or `key`), listed in the device map when `paired`, connected and
  // with its stream open (the server sees the stream with the first frame).
  asio::awaitable<std::unique_ptr<Phone>> phone(bool paired = true, std::optional<p2p::SecretKey> key = std::nullopt,
                                                std::string alpn = kSessionAlpn) {
    auto p = std::make_unique<Phone>();
    p->end = p2p::testing::loopback_endpoint(io.get_executor(), {}, std::move(key), kQuietLimit);
    if (paired) add_device(p->id(), "phone");
    p->conn = co_await p->end.connect(server_end.addr(), alpn);
    p->stream = co_await p->conn.open_bi();
    co_return p;
  }

  // A phone whose first request was answered, so that its event forwarder runs.
  asio::awaitable<std::unique_ptr<Phone>> serving_phone() {
    auto p = co_await phone();
    Json pong = co_await p->call("list");
    EXPECT_EQ(pong["ok"], true) << pong.dump();
    co_return p;
  }

  // Runs `body` to its end on the I/O thread (at most 120 s), then shuts the server down.
  void run(std::function<asio::awaitable<void>()> body) {
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          try {
            co_await body();
          } catch (...) {
            failure = std::current_exception();
          }
          co_await router.shutdown();
          for (auto& more : more_routers) co_await more.shutdown();
          done = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(120));
    EXPECT_TRUE(done) << "the test body did not finish";
    if (failure) std::rethrow_exception(failure);
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  qb::testing::TempDir temp;
  fs::path data;
  qb::testing::ScopedEnv env;
  asio::io_context io;
  asio::thread_pool pool{4};
  SessionEvents events;
  session::live::SessionManager manager{nullptr};
  std::shared_ptr<sync::Inner> inner;
  std::shared_ptr<const SessionServer> server;
  p2p::Endpoint server_end;
  p2p::Router router;
  std::vector<p2p::Router> more_routers;  // shut down with `router`
};

}  // namespace qb::remote::server::testing
