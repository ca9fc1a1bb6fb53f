// A relay server of our own for the sync tests that run devices in network namespaces:
// `qb_test_relay <bind ip> <cert.pem> <key.pem> <token>` serves HTTPS on a free port of that
// address, prints "url <url>" and then "clients <n>" whenever the number of registered endpoints
// changes, and stops at SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "p2p/relay_server.hpp"

namespace asio = boost::asio;

static std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: qb_test_relay <bind ip> <cert.pem> <key.pem> <token>\n");
    return 2;
  }
  asio::io_context io;
  qb::p2p::RelayServerConfig config;
  config.bind = asio::ip::tcp::endpoint(asio::ip::make_address(argv[1]), 0);
  config.tls_cert_pem = read_all(argv[2]);
  config.tls_key_pem = read_all(argv[3]);
  config.access_token = std::string(argv[4]);
  auto relay = qb::p2p::RelayServer::start(io.get_executor(), config);
  std::printf("url %s\n", relay->url().c_str());
  std::fflush(stdout);

  asio::signal_set stop(io, SIGINT, SIGTERM);
  asio::steady_timer tick(io);
  size_t shown = SIZE_MAX;
  std::function<void()> watch = [&] {
    if (relay->client_count() != shown) {
      shown = relay->client_count();
      std::printf("clients %zu\n", shown);
      std::fflush(stdout);
    }
    tick.expires_after(std::chrono::milliseconds(20));
    tick.async_wait([&](boost::system::error_code ec) {
      if (!ec) watch();
    });
  };
  watch();
  stop.async_wait([&](boost::system::error_code, int) {
    relay->stop();
    tick.cancel();
    io.stop();
  });
  io.run();
  return 0;
}
