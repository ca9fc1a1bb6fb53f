// Bulk transfer and connection set-up of the peer-to-peer endpoint on loopback, direct and
// through a relay, against a plain TCP transfer of the same bytes in the same run.
// Each endpoint (and the relay) runs on a thread of its own; the TCP transfer uses two threads.
// QuicAgainstTcp times the two transfers in turn, run by run, and reports each side's median
// rate with its spread and the ratio of the medians; its /loaded variant runs them beside a CPU
// load it starts itself, one busy thread per processor, as a machine busy with builds is.
// Run: bench_p2p --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <atomic>
#include <algorithm>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <pthread.h>
#include <time.h>

#include "p2p/endpoint.hpp"
#include "p2p/framing.hpp"
#include "p2p/relay_server.hpp"
#include "platform/async/signal.hpp"
#include "support/samples.hpp"
#include "support/turns.hpp"

namespace {

namespace asio = boost::asio;
using namespace qb::p2p;

constexpr size_t kTotal = 64 * 1024 * 1024;
constexpr size_t kChunk = 1024 * 1024;

// Runs `body` on `io` until it finishes (other work on `io` keeps going in the background).
void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
}

Endpoint make_endpoint(asio::io_context& io, std::vector<RelayNode> relays = {}) {
  EndpointConfig cfg;
  cfg.relay_mode = relays.empty() ? RelayMode::Disabled : RelayMode::Custom;
  cfg.relays = std::move(relays);
  cfg.bind_addr_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  return Endpoint::bind(io.get_executor(), cfg);
}

// Reads everything from each accepted stream and answers with one byte at the end.
asio::awaitable<void> sink(Connection conn) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    BiStream st = co_await conn.accept_bi();
    size_t got = 0;
    for (;;) {
      size_t n = co_await st.read_some(buf);
      if (n == 0) break;
      got += n;
    }
    std::vector<uint8_t> ack{static_cast<uint8_t>(got == kTotal ? 1 : 0)};
    co_await st.write_all(ack);
    st.finish();
  }
}

asio::awaitable<void> send_all(Connection conn) {
  std::vector<uint8_t> data(kChunk, 0xab);
  BiStream st = co_await conn.open_bi();
  for (size_t sent = 0; sent < kTotal; sent += kChunk) co_await st.write_all(data);
  st.finish();
  std::vector<uint8_t> ack(1);
  co_await st.read_exact(ack);
  if (ack[0] != 1) throw std::runtime_error("transfer incomplete");
}

asio::awaitable<void> answer_one_small(BiStream st) {
  co_await read_message(st);
  const std::vector<uint8_t> reply(5600, 0xcd);
  co_await write_message(st, reply);
  st.finish();
}

asio::awaitable<void> answer_small(Connection conn) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    BiStream st = co_await conn.accept_bi();
    asio::co_spawn(ex, answer_one_small(std::move(st)), asio::detached);
  }
}

// A side that runs on a thread of its own, as a peer in another process would.
struct Side {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread;
  void start() {
    thread = std::thread([this] { io.run(); });
  }
  // Runs `body` on this side's thread and waits for it.
  void call(std::function<asio::awaitable<void>()> body) {
    std::promise<void> done;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
    done.get_future().get();
  }
  void stop() {
    guard.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

struct Pair {
  Side relay_side, server_side;
  std::shared_ptr<RelayServer> relay;
  Endpoint server, client;
  Router router;
  EndpointAddr addr;
};

void make_pair(asio::io_context& io, Pair& p, bool relayed) {
  std::vector<RelayNode> nodes;
  if (relayed) {
    p.relay = RelayServer::start(p.relay_side.io.get_executor(), {});
    nodes.push_back({p.relay->url(), std::nullopt});
    p.relay_side.start();
  }
  p.server = make_endpoint(p.server_side.io, nodes);
  p.router = Router::builder(p.server)
                 .accept("bench/1", Router::Handler(&sink))
                 .accept("bench/small", Router::Handler(&answer_small))
                 .spawn();
  p.server_side.start();
  p.client = make_endpoint(io, nodes);
  if (relayed) {
    p.server_side.call([&]() -> asio::awaitable<void> { co_await p.server.online(); });
    run(io, [&]() -> asio::awaitable<void> { co_await p.client.online(); });
  }
  p.server_side.call([&]() -> asio::awaitable<void> {
    p.addr = p.server.addr();
    co_return;
  });
  if (relayed) p.addr.ip_addrs.clear();  // only the relay: no move to the direct path
}

void close_pair(asio::io_context& io, Pair& p) {
  run(io, [&]() -> asio::awaitable<void> { co_await p.client.close(); });
  p.server_side.call([&]() -> asio::awaitable<void> { co_await p.router.shutdown(); });
  p.server_side.stop();
  if (p.relay) {
    p.relay_side.call([&]() -> asio::awaitable<void> {
      p.relay->stop();
      co_return;
    });
    p.relay_side.stop();
  }
}

void transfer(benchmark::State& state, bool relayed) {
  asio::io_context io;
  Pair p;
  make_pair(io, p, relayed);
  Connection conn;
  run(io, [&]() -> asio::awaitable<void> { conn = co_await p.client.connect(p.addr, "bench/1"); });
  for (auto _ : state) run(io, [&]() -> asio::awaitable<void> { co_await send_all(conn); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["relayed"] = conn.is_relayed() ? 1 : 0;
  conn.close(0, "done");
  close_pair(io, p);
}

void BM_QuicDirect64MiB(benchmark::State& state) { transfer(state, false); }
void BM_QuicRelayed64MiB(benchmark::State& state) { transfer(state, true); }

// Plain TCP on loopback: a writer thread and a reader, blocking sockets.
void BM_Tcp64MiB(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  std::vector<uint8_t> out(kChunk, 0xab), in(kChunk);
  for (auto _ : state) {
    std::thread writer([&] {
      for (size_t sent = 0; sent < kTotal; sent += kChunk) asio::write(client, asio::buffer(out));
    });
    size_t got = 0;
    while (got < kTotal) got += server.read_some(asio::buffer(in));
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// CPU milliseconds a thread has used so far.
double thread_cpu_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double own_cpu_ms() { return thread_cpu_ms(CLOCK_THREAD_CPUTIME_ID); }
double cpu_ms_of(std::thread& t) {
  clockid_t clock;
  pthread_getcpuclockid(t.native_handle(), &clock);
  return thread_cpu_ms(clock);
}

// One busy thread per processor while it lives.
class CpuLoad {
 public:
  explicit CpuLoad(bool on) {
    if (!on) return;
    for (unsigned k = 0; k < std::max(1u, std::thread::hardware_concurrency()); ++k)
      threads_.emplace_back([this] {
        uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1442695040888963407ull;
        benchmark::DoNotOptimize(x);
      });
  }
  ~CpuLoad() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Argument: 1 to run beside CpuLoad. Counters: "{side}_MBps" (median), "{side}_MBps_min" and
// "_max", "quic_over_tcp" (of the medians), and the median CPU time per transfer of each thread:
// "quic_send_cpu_ms" and "quic_recv_cpu_ms" (the two endpoints), "tcp_send_cpu_ms" and
// "tcp_recv_cpu_ms" (writer and reader), which say what bounds each side beside a load.
void BM_QuicAgainstTcp(benchmark::State& state) {
  asio::io_context io;
  Pair p;
  make_pair(io, p, false);
  Connection conn;
  run(io, [&]() -> asio::awaitable<void> { conn = co_await p.client.connect(p.addr, "bench/1"); });
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  std::vector<uint8_t> out(kChunk, 0xab), in(kChunk);
  using Clock = std::chrono::steady_clock;
  auto mbps = [](Clock::time_point t0) {
    return static_cast<double>(kTotal) / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  qb::bench::Samples s;
  auto tcp = [&] {
    const auto t0 = Clock::now();
    const double cpu0 = own_cpu_ms();
    double writer_cpu = 0;
    std::thread writer([&] {
      const double w0 = own_cpu_ms();
      for (size_t sent = 0; sent < kTotal; sent += kChunk) asio::write(client, asio::buffer(out));
      writer_cpu = own_cpu_ms() - w0;
    });
    size_t got = 0;
    while (got < kTotal) got += server.read_some(asio::buffer(in));
    writer.join();
    const double rate = mbps(t0);
    s.add("tcp_recv_cpu", own_cpu_ms() - cpu0);
    s.add("tcp_send_cpu", writer_cpu);
    return rate;
  };
  auto quic = [&] {
    const auto t0 = Clock::now();
    const double cpu0 = own_cpu_ms(), peer0 = cpu_ms_of(p.server_side.thread);
    run(io, [&]() -> asio::awaitable<void> { co_await send_all(conn); });
    const double rate = mbps(t0);
    s.add("quic_send_cpu", own_cpu_ms() - cpu0);
    s.add("quic_recv_cpu", cpu_ms_of(p.server_side.thread) - peer0);
    return rate;
  };
  tcp(), quic();  // warm: the congestion windows open
  s.ms.clear();
  {
    CpuLoad load(state.range(0) == 1);
    size_t turn = 0;
    for (auto _ : state)
      qb::bench::in_turn(turn++, {[&] { s.add("tcp", tcp()); }, [&] { s.add("quic", quic()); }});
  }
  for (const auto& [side, runs] : s.ms) {
    if (side.ends_with("_cpu")) {
      state.counters[side + "_ms"] = qb::bench::Samples::median(runs);
      continue;
    }
    state.counters[side + "_MBps"] = qb::bench::Samples::median(runs);
    state.counters[side + "_MBps_min"] = *std::min_element(runs.begin(), runs.end());
    state.counters[side + "_MBps_max"] = *std::max_element(runs.begin(), runs.end());
  }
  state.counters["quic_over_tcp"] = qb::bench::Samples::median(s.ms["quic"]) / qb::bench::Samples::median(s.ms["tcp"]);
  conn.close(0, "done");
  close_pair(io, p);
}

void setup(benchmark::State& state, bool relayed) {
  asio::io_context io;
  Pair p;
  make_pair(io, p, relayed);
  for (auto _ : state) {
    run(io, [&]() -> asio::awaitable<void> {
      Connection conn = co_await p.client.connect(p.addr, "bench/1");
      conn.close(0, "done");
    });
  }
  close_pair(io, p);
}

void BM_SetupDirect(benchmark::State& state) { setup(state, false); }

// Many small exchanges on one connection, as a pull of small files makes them: each a stream with
// a request of 228 bytes and a reply of 5,600 (a 4 KiB file as the team protocol sends it), 64 in
// flight. `fresh`: a new connection for each run, as a command that reaches a teammate makes.
constexpr size_t kExchanges = 1000;
constexpr size_t kInFlight = 64;

// Each of kInFlight askers takes the next exchange until all are taken; the last one to end
// tells the caller.
struct SmallRun {
  explicit SmallRun(const asio::any_io_executor& ex) : finished(ex) {}
  size_t next = 0, running = kInFlight;
  qb::async::Signal finished;
};

asio::awaitable<void> ask_small_in_turn(Connection conn, std::shared_ptr<SmallRun> run) {
  const std::vector<uint8_t> request(228, 0xab);
  std::vector<uint8_t> reply;
  while (run->next < kExchanges) {
    ++run->next;
    BiStream st = co_await conn.open_bi();
    co_await write_message(st, request);
    st.finish();
    co_await read_message_into(st, reply);
    if (reply.size() != 5600) throw std::runtime_error("short reply");
  }
  if (--run->running == 0) run->finished.notify();
}

asio::awaitable<void> ask_small(Connection conn) {
  const auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<SmallRun>(ex);
  for (size_t i = 0; i < kInFlight; ++i) asio::co_spawn(ex, ask_small_in_turn(conn, run), asio::detached);
  while (run->running > 0) co_await run->finished.wait();
}

void small_exchanges(benchmark::State& state, bool fresh) {
  asio::io_context io;
  Pair p;
  make_pair(io, p, false);
  Connection conn;
  for (auto _ : state) {
    run(io, [&]() -> asio::awaitable<void> {
      if (fresh || !conn.valid()) conn = co_await p.client.connect(p.addr, "bench/small");
      co_await ask_small(conn);
      if (fresh) conn.close(0, "done");
    });
  }
  close_pair(io, p);
}

// Relayed: a fresh client endpoint each time, as a new process would have, so the time includes
// its connection to the relay (TCP, TLS and the relay's greeting) before the QUIC handshake
// through it.
void BM_SetupRelayed(benchmark::State& state) {
  asio::io_context io;
  Pair p;
  make_pair(io, p, true);
  std::vector<RelayNode> nodes{{p.relay->url(), std::nullopt}};
  for (auto _ : state) {
    Endpoint client = make_endpoint(io, nodes);
    run(io, [&]() -> asio::awaitable<void> {
      co_await client.online();
      Connection conn = co_await client.connect(p.addr, "bench/1");
      conn.close(0, "done");
      co_await client.close();
    });
  }
  close_pair(io, p);
}

BENCHMARK(BM_Tcp64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuicDirect64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuicRelayed64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetupDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(small_exchanges, fresh_connection, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(small_exchanges, kept_connection, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetupRelayed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuicAgainstTcp)->ArgName("loaded")->Arg(0)->Arg(1)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
