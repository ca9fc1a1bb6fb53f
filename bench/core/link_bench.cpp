// Browser link calls through the local relay against a plain TCP request and reply on loopback
// (the floor), both with the same 4-byte length framing and a peer that answers at once: 2,000
// calls one at a time and 2,000 with 50 in flight. The sides alternate run by run (five runs
// each); counters give each side's median and p99 per call in microseconds (the median of the
// runs) and the spread of the run medians. A second benchmark records a real chromium tab at
// 10 fps over a link for five seconds and reports the frames per second the movie kept.
// Run: bench_core --benchmark_filter=Link
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "core/webtest/chrome.hpp"
#include "core/webtest/link_recording.hpp"
#include "core/webtest/link_relay.hpp"
#include "core/webtest/remote_run.hpp"
#include "core/webtest/secure_link.hpp"
#include "p2p/framing.hpp"
#include "support/samples.hpp"
#include "testing/fake_browser_link.hpp"
#include "testing/testing.hpp"

namespace {

namespace asio = boost::asio;
using namespace qb;
using Clock = std::chrono::steady_clock;

// Calls per run for each side. On the TCP side it also sizes the table of send times, which is
// indexed by request id, so ids run from 0 to kCalls - 1.
constexpr int kCalls = 2000;
constexpr int kRuns = 5;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts its own copy, so the caller's order is kept. For 2,000 samples and p = 0.99 it picks index
// 1980. The clamp matters at p = 1, where the index would be 2000, one past the end. `v` must not
// be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Length first, high byte first: a body of 300 bytes starts with 0, 0, 1, 44. Prefix and body are
// joined so that `out` runs once per frame, and `bytes` lives in this coroutine's frame until that
// write is done.
asio::awaitable<void> write_frame(auto& out, const std::string& body) {
  const uint32_t n = uint32_t(body.size());
  std::string bytes{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  bytes += body;
  co_await out(bytes);
}

// The browser side: answers every request at once with {"id", "ok": true, "value": null}.
asio::awaitable<void> answer_link(p2p::Connection connection) {
  p2p::BiStream stream = co_await connection.accept_bi();
  for (;;) {
    std::optional<uint32_t> length = co_await p2p::read_frame_length(stream);
    if (!length) co_return;
    std::vector<uint8_t> body = co_await p2p::read_frame_body(stream, *length);
    Json request = Json::parse(body.begin(), body.end());
    std::string reply = Json({{"id", request["id"]}, {"ok", true}, {"value", nullptr}}).dump();
    auto out = [&](const std::string& bytes) -> asio::awaitable<void> {
      co_await stream.write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    };
    co_await write_frame(out, reply);
  }
}

// The floor: the same frames over one TCP connection on loopback.
asio::awaitable<void> answer_tcp(asio::ip::tcp::socket socket) {
  // Without this, small frames could be held back until earlier ones are acknowledged, and the
  // floor would measure that delay. The client end sets it too.
  socket.set_option(asio::ip::tcp::no_delay(true));
  for (;;) {
    uint8_t head[4];
    boost::system::error_code ec;
    // A client that hangs up between frames shows here as an error code, which ends the coroutine
    // quietly instead of by an exception.
    co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Undoes the prefix of write_frame. Each byte is widened before its shift, because a plain
    // byte promotes to a signed int and 128 or more shifted by 24 would reach the sign bit.
    const uint32_t n = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
    std::string body(n, '\0');
    co_await asio::async_read(socket, asio::buffer(body), asio::use_awaitable);
    Json request = Json::parse(body);
    std::string reply = Json({{"id", request["id"]}, {"ok", true}, {"value", nullptr}}).dump();
    auto out = [&](const std::string& bytes) -> asio::awaitable<void> {
      co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
    };
    co_await write_frame(out, reply);
  }
}

asio::awaitable<void> accept_links(p2p::Endpoint browser) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) asio::co_spawn(ex, answer_link(co_await browser.accept()), asio::detached);
}

// Holds the acceptor by reference, so it must outlive this loop. The loop has no exit of its own:
// closing the acceptor fails the pending accept, and that exception ends it.
asio::awaitable<void> accept_tcp(asio::ip::tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) asio::co_spawn(ex, answer_tcp(co_await acceptor.async_accept(asio::use_awaitable)), asio::detached);
}

// Both sides and their answering peers share one io thread, so the coroutines below change shared
// counters without locks. Member order matters: the guard must exist before the thread starts, or
// run() could find no work and return at once.
struct Bench {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  std::unique_ptr<core::webtest::LocalRelay> relay;
  p2p::Endpoint browser, here;
  std::shared_ptr<core::webtest::SecureLink> link;
  asio::ip::tcp::acceptor acceptor{io};
  std::optional<asio::ip::tcp::socket> tcp;
  bool relayed = false;

  // Runs a coroutine on the io thread and blocks the caller until it ends, passing on its result
  // or exception. The wait also keeps `body` alive, which the coroutine needs because its captures
  // live in that closure. Calling this from the io thread would deadlock.
  template <typename F>
  auto on_io(F body) {
    return asio::co_spawn(io, body(), asio::use_future).get();
  }
  Bench() {
    on_io([this]() -> asio::awaitable<void> {
      // Port 0 lets the system pick a free port, which is read back below to build the relay's
      // URL. The TCP acceptor does the same.
      relay = co_await core::webtest::start_local_relay({asio::ip::make_address("127.0.0.1"), 0});
      p2p::EndpointConfig config;
      config.relay_mode = p2p::RelayMode::Custom;
      config.relays = {{"http://127.0.0.1:" + std::to_string(relay->local_endpoint().port()), std::nullopt}};
      browser = p2p::Endpoint::bind(io.get_executor(), config);
      browser.set_alpns({std::string(core::webtest::kBrowserAlpn)});
      co_await browser.online();
      here = p2p::Endpoint::bind(io.get_executor(), config);
      co_await here.online();
      p2p::EndpointAddr addr = browser.addr();
      addr.ip_addrs.clear();  // the relay carries the link, as for a browser on another computer
      // The accept loop starts before the connect is awaited, so that the browser side is there to
      // take the link.
      asio::co_spawn(io, accept_links(browser), asio::detached);
      link = co_await core::webtest::connect_link(here, addr);
      relayed = link->connection().is_relayed();

      acceptor.open(asio::ip::tcp::v4());
      acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
      acceptor.listen();
      asio::co_spawn(io, accept_tcp(acceptor), asio::detached);
      tcp.emplace(io);
      co_await tcp->async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      tcp->set_option(asio::ip::tcp::no_delay(true));
    });
  }
  // Teardown runs on the io thread while it still turns: first the link and the socket, then the
  // endpoints, and last the relay that carried them. Only then is the loop stopped and the thread
  // joined, since destroying a joinable std::thread ends the program.
  ~Bench() {
    on_io([this]() -> asio::awaitable<void> {
      link.reset();
      tcp.reset();
      acceptor.close();
      co_await here.close();
      co_await browser.close();
      relay.reset();
    });
    guard.reset();
    io.stop();
    thread.join();
  }

  // Per-call latencies of kCalls calls with `in_flight` at a time.
  std::vector<double> link_calls(int in_flight) {
    // Starts `in_flight` workers that draw from one shared count, each sending its next call when
    // its last one is answered. The workers use this coroutine's locals by reference, so it may
    // not return before the last of them is done.
    return on_io([this, in_flight]() -> asio::awaitable<std::vector<double>> {
      std::vector<double> times;
      int next = 0, done = 0;
      // Used as a signal, not a clock: it never expires by itself, and cancelling it wakes the
      // waiter.
      asio::steady_timer finished(io, Clock::time_point::max());
      auto worker = [&]() -> asio::awaitable<void> {
        while (next < kCalls) {
          // Claimed before the await, so no other worker takes the same call while this one is
          // suspended and the total stays exactly kCalls.
          ++next;
          const auto start = Clock::now();
          std::string name = "test_call";
          Json args = {{"action", "progress"}, {"args", Json::object()}, {"nonce", "n"}};
          co_await link->call(std::move(name), std::move(args));
          times.push_back(micros(Clock::now() - start));
        }
        // With 50 workers only the fiftieth to finish cancels the timer. The wait then ends with
        // an aborted error, which goes into `ec` instead of being thrown.
        if (++done == in_flight) finished.cancel();
      };
      for (int i = 0; i < in_flight; ++i) asio::co_spawn(io, worker(), asio::detached);
      boost::system::error_code ec;
      co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return times;
    });
  }

  // The same over TCP: requests pipelined on one connection, replies come back in order.
  std::vector<double> tcp_calls(int in_flight) {
    // One writer and one reader share the socket. The writer keeps at most `in_flight` requests
    // unanswered, and the reader matches each reply to its send time by the echoed id.
    return on_io([this, in_flight]() -> asio::awaitable<std::vector<double>> {
      std::vector<double> times;
      std::vector<Clock::time_point> sent(kCalls);
      int written = 0, read = 0;
      asio::steady_timer room(io, Clock::time_point::max());
      auto reader = [&]() -> asio::awaitable<void> {
        while (read < kCalls) {
          uint8_t head[4];
          co_await asio::async_read(*tcp, asio::buffer(head), asio::use_awaitable);
          const uint32_t n = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
          std::string body(n, '\0');
          co_await asio::async_read(*tcp, asio::buffer(body), asio::use_awaitable);
          Json reply = Json::parse(body);
          times.push_back(micros(Clock::now() - sent[reply["id"].get<int>()]));
          ++read;
          // Wakes the writer if it is waiting for room or for the last replies. If it is not
          // waiting, nothing is lost, because it checks the counts before it sleeps.
          room.cancel();
        }
      };
      asio::co_spawn(io, reader(), asio::detached);
      while (written < kCalls) {
        // With 50 in flight, 50 written and 0 read waits, and the first reply brings the
        // difference to 49 and lets one more out. A loop, since waking only means that the counts
        // may have changed.
        while (written - read >= in_flight) {
          room.expires_at(Clock::time_point::max());
          boost::system::error_code ec;
          co_await room.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        Json request = {{"args", {{"action", "progress"}, {"args", Json::object()}, {"nonce", "n"}}},
                        {"id", written},
                        {"name", "test_call"}};
        // Time and count are set before the write can suspend, because the reader may handle the
        // reply before this coroutine resumes.
        sent[written] = Clock::now();
        ++written;
        auto out = [&](const std::string& bytes) -> asio::awaitable<void> {
          co_await asio::async_write(*tcp, asio::buffer(bytes), asio::use_awaitable);
        };
        co_await write_frame(out, request.dump());
      }
      // Everything is written, but up to `in_flight` replies are still due. Returning now would
      // destroy the locals the reader is using.
      while (read < kCalls) {
        room.expires_at(Clock::time_point::max());
        boost::system::error_code ec;
        co_await room.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return times;
    });
  }
};

void BM_LinkCallsAgainstTcp(benchmark::State& state) {
  const int in_flight = int(state.range(0));
  // Built before the timed loop, so starting the relay and connecting both sides stay out of the
  // measured time.
  Bench bench;
  bench::Samples medians, p99s;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      // Alternate which side goes first.
      for (int side = 0; side < 2; ++side) {
        // Run 0 goes link then TCP, run 1 TCP then link, and so on, so that slow drift of the
        // machine does not always hit the same side.
        const bool link_side = (run + side) % 2 == 0;
        std::vector<double> t = link_side ? bench.link_calls(in_flight) : bench.tcp_calls(in_flight);
        medians.add(link_side ? "link" : "tcp", bench::Samples::median(t));
        p99s.add(link_side ? "link" : "tcp", percentile(t, 0.99));
      }
    }
  }
  for (const char* side : {"link", "tcp"}) {
    state.counters[std::string(side) + "_median_us"] = bench::Samples::median(medians.ms[side]);
    state.counters[std::string(side) + "_median_spread_us"] = bench::Samples::spread(medians.ms[side]);
    state.counters[std::string(side) + "_p99_us"] = bench::Samples::median(p99s.ms[side]);
  }
  // Above 1 means that a link call takes longer than the plain TCP exchange.
  state.counters["ratio"] = bench::Samples::median(medians.ms["link"]) / bench::Samples::median(medians.ms["tcp"]);
  state.counters["relayed"] = bench.relayed ? 1 : 0;
}
BENCHMARK(BM_LinkCallsAgainstTcp)->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LinkRecordingFps(benchmark::State& state) {
  if (!core::webtest::find_on_path("chromium") || !core::webtest::find_on_path("ffprobe")) {
    state.SkipWithError("chromium and ffprobe are needed");
    return;
  }
  // The variable is set before the io thread starts, because setenv must not run while another
  // thread may read the environment.
  qb::testing::TempDir home;
  ::setenv("QUILLBARROW_HOME", home.path().c_str(), 1);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  auto relay = asio::co_spawn(io, core::webtest::start_local_relay({asio::ip::make_address("127.0.0.1"), 0}),
                              asio::use_future)
                   .get();
  const std::string url = "http://127.0.0.1:" + std::to_string(relay->local_endpoint().port()) + "/";
  std::vector<double> fps;
  {
    // The inner scope ends the fake browser before the relay it connects through is dropped below.
    qb::testing::FakeBrowserLink fake({"--relay", url, "--chrome"});
    auto run = core::webtest::start_browser_link_run(std::chrono::seconds(60), "bench", fake.code());
    // The page rewrites its heading every 16 ms, about six times per frame at 10 fps, so the
    // picture keeps changing between frames.
    core::webtest::remote_test_call(run, "navigate",
                                    {{"url", "data:text/html,<body><h1 id=t>0</h1><script>setInterval(()=>t.textContent="
                                             "Date.now(),16)</script>"}});
    for (auto _ : state) {
      std::optional<core::webtest::TabRecording> slot;
      core::webtest::remote_record_start(slot, run, 10);
      std::this_thread::sleep_for(std::chrono::seconds(5));
      auto [movie, frames, seconds] = core::webtest::remote_record_stop(slot);
      // Counts the frames by decoding the finished movie, so the rate reflects what the file holds
      // and not the count returned by the stop call. 50 frames over 5 seconds give 10.
      auto probe = qb::testing::run_process({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                             movie.string()});
      fps.push_back(std::stod(probe.out) / seconds);
    }
    core::webtest::remote_detach(run);
  }
  state.counters["fps_median"] = bench::Samples::median(fps);
  state.counters["fps_spread"] = bench::Samples::spread(fps);
  relay.reset();
  guard.reset();
  io.stop();
  thread.join();
}
// Three recordings in one run, which the median and spread are taken over.
BENCHMARK(BM_LinkRecordingFps)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
