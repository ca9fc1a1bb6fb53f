// Helpers for the endpoint tests: run a coroutine on a fresh io_context with a hard time
// limit, and endpoints set up for loopback.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>

#include "p2p/endpoint.hpp"
#include "p2p/quic.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/timeout.hpp"
#include "testing/async_errors.hpp"

// Assertions that end a coroutine test body (gtest's ASSERT_* use a plain return).
#define CO_ASSERT_TRUE(cond)                      \
  if (!(cond)) {                                  \
    ADD_FAILURE() << "expected true: " #cond;     \
    co_return;                                    \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b)                                                \
  if (!((a) == (b))) {                                                    \
    EXPECT_EQ(a, b);                                                      \
    co_return;                                                            \
  }

namespace qb::p2p::testing {

namespace asio = boost::asio;

// A plain UDP socket bound to an ephemeral port of 127.0.0.1, with room for a few hundred
// datagrams of the common size.
inline int bound_loopback_udp_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  return fd;
}

// The address the socket `fd` is bound to.
inline detail::NetAddr bound_address(int fd) {
  detail::NetAddr addr;
  addr.len = sizeof addr.storage;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr.storage), &addr.len), 0);
  return addr;
}

// Runs `body` to completion; fails the test if it takes longer than `limit`. Exceptions from
// `body` are rethrown.
inline void run_async(std::function<asio::awaitable<void>()> body,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  asio::io_context io;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    error = e;
    done = true;
    io.stop();
  });
  io.run_for(limit);
  if (!done) {
    ADD_FAILURE() << "test body did not finish in time";
    return;
  }
  if (error) std::rethrow_exception(error);
}

// An endpoint on 127.0.0.1 with relays off (or the given relays) and short timeouts.
inline Endpoint loopback_endpoint(const asio::any_io_executor& ex, std::vector<RelayNode> relays = {},
                                  std::optional<SecretKey> key = std::nullopt,
                                  std::chrono::milliseconds idle_timeout = std::chrono::seconds(5)) {
  EndpointConfig cfg;
  cfg.relay_mode = relays.empty() ? RelayMode::Disabled : RelayMode::Custom;
  cfg.relays = std::move(relays);
  cfg.bind_addr_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  cfg.secret_key = std::move(key);
  cfg.idle_timeout = idle_timeout;
  cfg.handshake_timeout = std::chrono::seconds(5);
  return Endpoint::bind(ex, std::move(cfg));
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

using qb::testing::awaited_error_of;

}  // namespace qb::p2p::testing
