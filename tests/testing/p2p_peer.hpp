// A peer of our own over src/p2p, on a thread of its own: the hostile peers of the protocol tests
// make their endpoints here and run their steps on its thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "p2p/endpoint.hpp"
#include "platform/error.hpp"

namespace qb::testing {

struct Peer {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
  p2p::SecretKey key = p2p::SecretKey::generate();
  std::thread thread{[this] { io.run(); }};

  ~Peer() {
    guard.reset();
    io.stop();
    thread.join();
  }
  std::string id() const { return key.public_key().to_string(); }

  // An endpoint on 127.0.0.1 with relays off, under `with_key` (a fresh key when none).
  p2p::Endpoint endpoint(std::optional<p2p::SecretKey> with_key = std::nullopt) {
    p2p::EndpointConfig cfg;
    cfg.relay_mode = p2p::RelayMode::Disabled;
    cfg.bind_addr_v4 = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0);
    cfg.secret_key = std::move(with_key);
    return p2p::Endpoint::bind(io.get_executor(), cfg);
  }

  // Runs `body` on the peer's thread and waits for it: its error, or "peer step did not finish in
  // time" after `limit`.
  void call(std::function<boost::asio::awaitable<void>()> body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    boost::asio::co_spawn(io, std::move(body), [done](std::exception_ptr e) {
      if (e) done->set_exception(e);
      else done->set_value();
    });
    if (future.wait_for(limit) != std::future_status::ready) throw Error("peer step did not finish in time");
    future.get();
  }
};

}  // namespace qb::testing
