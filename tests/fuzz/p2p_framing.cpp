// Reading framed messages from a peer's stream: the input is what the peer sends before it
// finishes the stream, over a real loopback connection kept for the whole run. The frames read
// must be exactly those the bytes hold, then the reader must stop with "message too large" for
// an oversized length or "peer closed the stream" where the bytes end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fmt/format.h>

#include "fuzz_target.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/framing.hpp"
#include "platform/error.hpp"

namespace {

namespace asio = boost::asio;
using namespace qb::p2p;

struct Loopback {
  asio::io_context io;
  Endpoint server, client;
  Connection sending, receiving;
};

// Runs `body` on `io` to completion (ten seconds at most; a hang is a finding).
void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  qb::fuzz::expect(done, "the exchange did not finish");
  if (error) std::rethrow_exception(error);
}

Endpoint loopback_endpoint(asio::io_context& io) {
  EndpointConfig config;
  config.relay_mode = RelayMode::Disabled;
  config.bind_addr_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  return Endpoint::bind(io.get_executor(), config);
}

Loopback& loopback() {
  static Loopback* l = [] {
    auto* l = new Loopback;  // kept to the end of the process
    l->server = loopback_endpoint(l->io);
    l->client = loopback_endpoint(l->io);
    l->server.set_alpns({"qb/fuzz/1"});
    run(l->io, [l]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      std::tie(l->sending, l->receiving) =
          co_await (l->client.connect(l->server.addr(), "qb/fuzz/1") && l->server.accept());
    });
    return l;
  }();
  return *l;
}

struct Outcome {
  std::vector<std::vector<uint8_t>> frames;
  std::string error;
};

// What the bytes hold: whole frames, then where and why reading stops.
Outcome expected(std::string_view bytes) {
  Outcome out;
  size_t p = 0;
  for (;;) {
    if (bytes.size() - p < 4) return out.error = "peer closed the stream", out;
    uint32_t len = static_cast<uint32_t>(static_cast<uint8_t>(bytes[p])) << 24 |
                   static_cast<uint32_t>(static_cast<uint8_t>(bytes[p + 1])) << 16 |
                   static_cast<uint32_t>(static_cast<uint8_t>(bytes[p + 2])) << 8 | static_cast<uint8_t>(bytes[p + 3]);
    if (len > kMaxMessage) return out.error = fmt::format("message too large ({} bytes)", len), out;
    if (bytes.size() - p - 4 < len) return out.error = "peer closed the stream", out;
    out.frames.emplace_back(bytes.begin() + p + 4, bytes.begin() + p + 4 + len);
    p += 4 + len;
  }
}

}  // namespace

QB_FUZZ_TARGET(p2p_framing) {
  if (input.empty()) return;  // a stream with nothing written is never seen by the peer
  Loopback& l = loopback();
  Outcome got;
  run(l.io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    BiStream out = co_await l.sending.open_bi();
    auto send = [&]() -> asio::awaitable<void> {
      co_await out.write_all({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
      out.finish();
      co_await out.read_to_end(0);  // the other direction's end, so that the stream is done
    };
    auto receive = [&]() -> asio::awaitable<void> {
      BiStream in = co_await l.receiving.accept_bi();
      for (;;) {
        try {
          got.frames.push_back(co_await read_message(in));
        } catch (const qb::Error& e) {
          got.error = e.message();
          break;
        }
      }
      in.finish();
    };
    co_await (send() && receive());
  });
  Outcome want = expected(input);
  qb::fuzz::expect(got.frames == want.frames, "frames read differ from the frames sent");
  qb::fuzz::expect(got.error == want.error, "reading stopped with \"" + got.error + "\", not \"" + want.error + "\"");
}
