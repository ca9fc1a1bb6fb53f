#include "core/webtest/link_relay.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/error.hpp"

namespace qb::core::webtest {

namespace asio = boost::asio;

LocalRelay::~LocalRelay() {
  asio::post(ex_, [server = std::move(server_)] { server->stop(); });
}

asio::awaitable<std::unique_ptr<LocalRelay>> start_local_relay(asio::ip::tcp::endpoint addr) {
  auto ex = co_await asio::this_coro::executor;
  {
    asio::ip::tcp::socket probe(ex);
    boost::system::error_code ec;
    co_await probe.async_connect(addr, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return nullptr;  // someone serves there already
  }
  p2p::RelayServerConfig config;
  config.bind = addr;
  // The server is single-threaded and callers' executors may run on several threads (the
  // browser's tunnel host does): it gets a strand of its own.
  asio::any_io_executor strand = asio::make_strand(ex);
  try {
    co_return std::make_unique<LocalRelay>(strand, p2p::RelayServer::start(strand, config));
  } catch (const std::exception& e) {
    Error failure = dynamic_cast<const Error*>(&e) ? *dynamic_cast<const Error*>(&e) : Error(e.what());
    failure.context(fmt::format("couldn't start the local relay on {}:{}", addr.address().to_string(), addr.port()));
    throw failure;
  }
}

}  // namespace qb::core::webtest
