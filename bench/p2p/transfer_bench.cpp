// Bulk transfer and connection set-up of the peer-to-peer endpoint on loopback, direct and
// through a relay, against TLS 1.3 over kernel TCP (GnuTLS, AES-128-GCM as our packets, records
// of 16 KiB) and plain TCP moving the same bytes in the same run.
// Each endpoint (and the relay) runs on a thread of its own; each TCP transfer uses two threads.
// QuicAgainstTls times the three transfers in turn, run by run, and reports each side's median
// rate with its spread and the ratios of the medians; its /loaded variant runs them beside a CPU
// load it starts itself, one busy thread per processor, as a machine busy with builds is.
// Run: bench_p2p --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gnutls/gnutls.h>
#include <pthread.h>
#include <sys/socket.h>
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

// TLS 1.3 over one loopback TCP connection, as a program moving bulk over TLS with GnuTLS sets
// it up: blocking sockets, one thread writing and one reading, records of the largest size
// (16 KiB), the AEAD of our QUIC packets (AES-128-GCM). The writer sends a record a call: corking
// each chunk to send it in one go took 10 ms more of the writer's CPU per 64 MiB (the records are
// copied into the cork's buffer first), at the same rate.
// The peers know each other by a pre-shared key with an ephemeral key exchange, so no
// certificate is made; the handshake is done once, before the timed runs.
class TlsOverTcp {
 public:
  TlsOverTcp() {
    asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client_socket_.connect(acceptor.local_endpoint());
    server_socket_ = acceptor.accept();
    check(gnutls_psk_allocate_client_credentials(&client_key_));
    check(gnutls_psk_allocate_server_credentials(&server_key_));
    static const unsigned char key[32] = {7};
    const gnutls_datum_t datum{const_cast<unsigned char*>(key), sizeof key};
    check(gnutls_psk_set_client_credentials(client_key_, "bench", &datum, GNUTLS_PSK_KEY_RAW));
    gnutls_psk_set_server_credentials_function(server_key_, [](gnutls_session_t, const char*, gnutls_datum_t* out) {
      out->data = static_cast<unsigned char*>(gnutls_malloc(sizeof key));
      std::memcpy(out->data, key, sizeof key);
      out->size = sizeof key;
      return 0;
    });
    client_ = session(GNUTLS_CLIENT, client_socket_.native_handle());
    server_ = session(GNUTLS_SERVER, server_socket_.native_handle());
    check(gnutls_credentials_set(client_, GNUTLS_CRD_PSK, client_key_));
    check(gnutls_credentials_set(server_, GNUTLS_CRD_PSK, server_key_));
    int server_rc = 0;
    std::thread server([&] { server_rc = handshake(server_); });
    const int client_rc = handshake(client_);
    server.join();
    check(client_rc);
    check(server_rc);
    if (gnutls_protocol_get_version(client_) != GNUTLS_TLS1_3 ||
        gnutls_cipher_get(client_) != GNUTLS_CIPHER_AES_128_GCM)
      throw std::runtime_error("TLS did not settle on 1.3 with AES-128-GCM");
  }
  ~TlsOverTcp() {
    gnutls_deinit(client_);
    gnutls_deinit(server_);
    gnutls_psk_free_client_credentials(client_key_);
    gnutls_psk_free_server_credentials(server_key_);
  }

  // Writes `total` bytes in chunks of `chunk` from `writer` (a thread of its own) while the calling
  // thread reads them; the CPU time of each thread goes to `send_cpu` and `recv_cpu`.
  void transfer(const std::vector<uint8_t>& chunk, size_t total, double& send_cpu, double& recv_cpu);

 private:
  static void check(int rc) {
    if (rc < 0) throw std::runtime_error(std::string("GnuTLS: ") + gnutls_strerror(rc));
  }
  static gnutls_session_t session(unsigned side, int fd) {
    gnutls_session_t s;
    check(gnutls_init(&s, side));
    check(gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:-KX-ALL:+ECDHE-PSK",
                                     nullptr));
    gnutls_transport_set_int(s, fd);
    return s;
  }
  static int handshake(gnutls_session_t s) {
    int rc;
    do rc = gnutls_handshake(s);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    return rc;
  }

  asio::io_context io_;
  asio::ip::tcp::socket client_socket_{io_}, server_socket_{io_};
  gnutls_psk_client_credentials_t client_key_ = nullptr;
  gnutls_psk_server_credentials_t server_key_ = nullptr;
  gnutls_session_t client_ = nullptr, server_ = nullptr;
};

void TlsOverTcp::transfer(const std::vector<uint8_t>& chunk, size_t total, double& send_cpu, double& recv_cpu) {
  const double cpu0 = own_cpu_ms();
  std::exception_ptr failure;
  std::thread writer([&] {
    const double w0 = own_cpu_ms();
    try {
      for (size_t sent = 0; sent < total; sent += chunk.size())
        for (size_t at = 0; at < chunk.size();) {
          ssize_t n = gnutls_record_send(client_, chunk.data() + at, chunk.size() - at);  // one record a call
          if (n < 0 && gnutls_error_is_fatal(static_cast<int>(n))) check(static_cast<int>(n));
          if (n > 0) at += static_cast<size_t>(n);
        }
    } catch (...) {
      failure = std::current_exception();
      ::shutdown(gnutls_transport_get_int(client_), SHUT_RDWR);  // the reader sees the end
    }
    send_cpu = own_cpu_ms() - w0;
  });
  std::vector<uint8_t> in(chunk.size());
  size_t got = 0;
  while (got < total) {
    ssize_t n = gnutls_record_recv(server_, in.data(), in.size());
    if (n == 0) break;
    if (n < 0 && gnutls_error_is_fatal(static_cast<int>(n))) check(static_cast<int>(n));
    if (n > 0) got += static_cast<size_t>(n);
  }
  writer.join();
  recv_cpu = own_cpu_ms() - cpu0;
  if (failure) std::rethrow_exception(failure);
  if (got != total) throw std::runtime_error("TLS transfer incomplete");
}

// Argument: 1 to run beside CpuLoad. Counters: "{side}_MBps" (median), "{side}_MBps_min" and
// "_max" for quic, tls and tcp; "quic_over_tls" and "quic_over_tcp" (of the medians); and the
// median CPU time per transfer of each thread: "quic_send_cpu_ms" and "quic_recv_cpu_ms" (the
// two endpoints), "tls_send_cpu_ms", "tls_recv_cpu_ms", "tcp_send_cpu_ms" and "tcp_recv_cpu_ms"
// (writer and reader), which say what bounds each side beside a load.
void BM_QuicAgainstTls(benchmark::State& state) {
  asio::io_context io;
  Pair p;
  make_pair(io, p, false);
  Connection conn;
  run(io, [&]() -> asio::awaitable<void> { conn = co_await p.client.connect(p.addr, "bench/1"); });
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  TlsOverTcp tls_pair;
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
  auto tls = [&] {
    const auto t0 = Clock::now();
    double send_cpu = 0, recv_cpu = 0;
    tls_pair.transfer(out, kTotal, send_cpu, recv_cpu);
    const double rate = mbps(t0);
    s.add("tls_recv_cpu", recv_cpu);
    s.add("tls_send_cpu", send_cpu);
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
  tcp(), tls(), quic();  // warm: the congestion windows open
  s.ms.clear();
  {
    CpuLoad load(state.range(0) == 1);
    size_t turn = 0;
    for (auto _ : state)
      qb::bench::in_turn(turn++, {[&] { s.add("tcp", tcp()); }, [&] { s.add("tls", tls()); },
                                  [&] { s.add("quic", quic()); }});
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
  const double quic_rate = qb::bench::Samples::median(s.ms["quic"]);
  state.counters["quic_over_tls"] = quic_rate / qb::bench::Samples::median(s.ms["tls"]);
  state.counters["quic_over_tcp"] = quic_rate / qb::bench::Samples::median(s.ms["tcp"]);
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
BENCHMARK(BM_QuicAgainstTls)
    ->ArgName("loaded")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
