// Round trips of remote_browser_ping from a paired client on loopback, against a bare frame echo
// handler on the same endpoint in the same run. The desktop's replica holds 10,000 tasks and 20
// devices, so every request's paired check sees a realistic device map file. The two sides
// alternate run by run; the counters give each side's median and spread (max - min) in ms per
// 10,000 requests, and the ratio of the medians.
// Run: bench_remote --benchmark_filter=Ping
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "core/replica/devices.hpp"
#include "core/replica/export.hpp"
#include "core/store/store.hpp"
#include "crdt/replica.hpp"
#include "platform/time.hpp"
#include "remote/frames.hpp"
#include "remote/server/session_server.hpp"
#include "session/runtime/loader.hpp"
#include "testing/testing.hpp"

namespace {

namespace asio = boost::asio;
using namespace qb;
using Clock = std::chrono::steady_clock;

// Requests go out one after another, so a run's total divides evenly: 500 ms for a run would be
// 0.05 ms a request.
constexpr int kRequests = 10'000;
constexpr const char* kEchoAlpn = "bench/echo/1";

// Port 0 lets the system pick a free port, so the server and client endpoints can both bind in one
// process; callers learn the server's address from addr().
p2p::Endpoint bench_endpoint(asio::io_context& io) {
  p2p::EndpointConfig cfg;
  cfg.relay_mode = p2p::RelayMode::Disabled;
  cfg.bind_addr_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  return p2p::Endpoint::bind(io.get_executor(), cfg);
}

// The replica of a desktop with 10,000 tasks and 20 devices (this one and `phone` among them).
void make_replica(const std::filesystem::path& dir, const std::string& own, const std::string& phone) {
  // The caller must have created the "sync" directory under `dir`, and both endpoint ids must be
  // known, so the endpoints are bound before this runs.
  auto store = core::store::Store::open(dir / "quillbarrow.db");
  for (int g = 0; g < 10; ++g) {
    auto goal = store.add_goal("goal " + std::to_string(g), "bench", {});
    std::vector<core::store::NewTask> plan;
    for (int i = 0; i < 1000; ++i) {
      core::store::NewTask t;
      t.key = "t" + std::to_string(i);
      t.title = "task " + std::to_string(i) + " of goal " + std::to_string(g);
      t.criteria = {"it works"};
      plan.push_back(std::move(t));
    }
    store.insert_plan(goal.id, plan);
  }
  crdt::Replica replica = crdt::open_replica(dir / "sync" / "replica.automerge");
  core::replica::export_replica(replica, store);
  // `phone` is the id of the client endpoint that later sends the pings, which is what makes it a
  // paired device to the server.
  core::replica::add_device(replica, own, "desk", now());
  core::replica::add_device(replica, phone, "phone", now());
  for (int d = 0; d < 18; ++d) core::replica::add_device(replica, std::string(63, 'e') + "0123456789abcdef"[d % 16], "other", now());
  // The changes above are made in memory; the server side is given only the file's path, so they
  // have to be written out before it is set up.
  crdt::save_replica(replica);
}

// Frames are still parsed to Json and written out again here, so the baseline carries the framing
// cost and the ratio shows what the session server adds. An empty optional from read_frame ends
// the loop.
asio::awaitable<void> echo(p2p::Connection conn) {
  p2p::BiStream stream = co_await conn.accept_bi();
  for (;;) {
    std::optional<Json> frame = co_await remote::read_frame(stream);
    if (!frame) co_return;
    co_await remote::write_frame(stream, *frame);
  }
}

// Milliseconds for kRequests sequential round trips on a fresh connection.
double round_trips(asio::io_context& io, p2p::Endpoint& client, const p2p::EndpointAddr& server, const std::string& alpn) {
  // The promise carries the result from the thread running `io` to the caller, which blocks on it.
  // Calling this from the `io` thread itself would deadlock.
  std::promise<double> done;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        p2p::Connection conn = co_await client.connect(server, alpn);
        p2p::BiStream stream = co_await conn.open_bi();
        // One frame serves all requests: only one is outstanding at a time, so replies need no id
        // to be told apart.
        const Json ping{{"args", Json::object()}, {"id", 0}, {"name", "remote_browser_ping"}};
        // One untimed exchange brings the connection up on both sides.
        co_await remote::write_frame(stream, ping);
        co_await remote::read_frame(stream);
        const auto start = Clock::now();
        for (int i = 0; i < kRequests; ++i) {
          co_await remote::write_frame(stream, ping);
          std::optional<Json> reply = co_await remote::read_frame(stream);
          if (!reply) throw Error("the server ended the stream");
        }
        // Read before the close, so that neither connecting nor closing counts towards the total.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        conn.close(0, "done");
        done.set_value(ms);
      },
      [&](std::exception_ptr e) {
        // On success the value is already set and `e` is null; on a throw, the exception is
        // rethrown from get() in the benchmark's thread.
        if (e) done.set_exception(e);
      });
  return done.get_future().get();
}

// Takes a copy because it sorts. Needs at least one value; an even count gives the mean of the
// middle two, so {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_PingAgainstFrameEcho(benchmark::State& state) {
  qb::testing::TempDir temp;
  std::filesystem::create_directories(temp / "sync");
  std::filesystem::create_directories(temp / "home");
  // Set before the pool and io threads exist, since changing the environment while another thread
  // reads it is a data race.
  setenv("HOME", (temp / "home").c_str(), 1);

  asio::io_context server_io, client_io;
  // The guards keep run() from returning whenever a context has nothing queued, as between two
  // runs.
  auto server_guard = asio::make_work_guard(server_io);
  auto client_guard = asio::make_work_guard(client_io);
  asio::thread_pool pool(2);
  p2p::Endpoint server_end = bench_endpoint(server_io);
  p2p::Endpoint client_end = bench_endpoint(client_io);
  make_replica(temp.path(), server_end.id().to_string(), client_end.id().to_string());

  remote::server::SessionEvents events(remote::server::kSessionEventRoom);
  session::runtime::LoadOptions options;
  options.report = [](std::string_view) {};
  auto manager = session::runtime::load_sessions(temp / "data", [events](const session::SessionEvent& e) { events.send(e); }, options);
  const auto replica = temp / "sync" / "replica.automerge";
  auto inner = std::shared_ptr<sync::Inner>(new sync::Inner{
      .replica_path = replica,
      .endpoint_id = server_end.id(),
      .id = server_end.id().to_string(),
      .io = server_io.get_executor(),
      .work = pool.get_executor(),
      .devices = sync::DeviceMapCache(replica, server_io.get_executor(), pool.get_executor()),
  });
  auto server = std::make_shared<const remote::server::SessionServer>(remote::server::SessionServer{
      .session_handles = manager,
      .session_events = events,
      .sync_context = inner,
      .blocking = pool.get_executor(),
      .browsers = std::make_shared<remote::browsers::BrowserRegistry>(),
  });
  // The ALPN the client connects with selects the handler. The session handler holds its own
  // shared pointer to the server.
  p2p::Router router = p2p::Router::builder(server_end)
                           .accept(remote::server::kSessionAlpn,
                                   [server](p2p::Connection c) -> asio::awaitable<void> {
                                     co_await remote::server::accept_session(server, std::move(c));
                                   })
                           .accept(kEchoAlpn, [](p2p::Connection c) { return echo(std::move(c)); })
                           .spawn();
  std::thread server_thread([&] { server_io.run(); });
  std::thread client_thread([&] { client_io.run(); });

  std::vector<double> echo_ms, session_ms;
  bool echo_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      // With echo_first true, side 0 is the echo and side 1 the session; with it false, side 0 is
      // the session and side 1 the echo.
      const bool is_echo = (side == 0) == echo_first;
      const double ms = round_trips(client_io, client_end, server_end.addr(),
                                    is_echo ? kEchoAlpn : remote::server::kSessionAlpn);
      (is_echo ? echo_ms : session_ms).push_back(ms);
      // Only the session side becomes the benchmark's reported time, in seconds: 250 ms is passed
      // as 0.25.
      if (!is_echo) state.SetIterationTime(ms / 1000);
    }
    echo_first = !echo_first;
  }
  auto spread = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end()); };
  state.counters["echo_median_ms"] = median(echo_ms);
  state.counters["echo_spread_ms"] = spread(echo_ms);
  state.counters["session_median_ms"] = median(session_ms);
  state.counters["session_spread_ms"] = spread(session_ms);
  state.counters["ratio"] = median(session_ms) / median(echo_ms);

  // Shutdown is a coroutine on server_io, so it must finish while that thread still runs. The
  // promise is set even when it fails, so teardown goes on.
  std::promise<void> stopped;
  asio::co_spawn(server_io, router.shutdown(), [&](std::exception_ptr) { stopped.set_value(); });
  stopped.get_future().get();
  std::promise<void> closed;
  asio::co_spawn(client_io, client_end.close(), [&](std::exception_ptr) { closed.set_value(); });
  closed.get_future().get();
  server_guard.reset();
  client_guard.reset();
  // stop() makes run() return even if handlers are still pending, so the joins below do not wait
  // for them.
  server_io.stop();
  client_io.stop();
  server_thread.join();
  client_thread.join();
  // Comes after the joins, when no handler on the io threads can still be running.
  session::live::shutdown_sessions(manager);
}

}  // namespace

// An odd count makes each median an actual run; the echo goes first in three iterations and the
// session in two.
BENCHMARK(BM_PingAgainstFrameEcho)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
