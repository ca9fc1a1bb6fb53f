// The router: accepts an endpoint's connections and runs each with the handler of its protocol.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <map>

#include "p2p/endpoint.hpp"
#include "p2p/endpoint_core.hpp"

namespace qb::p2p {

// Shared by the Router and its accept loop, so the loop can go on after the Router handle is gone.
struct Router::State {
  Endpoint endpoint;
  std::map<std::string, Handler> handlers;
  bool stopped = false;
};

Router::Builder& Router::Builder::accept(std::string alpn, Handler handler) {
  handlers_.emplace_back(std::move(alpn), std::move(handler));
  return *this;
}

namespace {

// Takes both arguments by value, so the coroutine owns them for as long as the handler runs.
asio::awaitable<void> run_handler(Router::Handler handler, Connection conn) {
  try {
    co_await handler(conn);
  } catch (const std::exception&) {
    // A failing handler ends only its own connection.
  }
}

}  // namespace

Router Router::Builder::spawn() {
  Router router;
  router.state_ = std::make_shared<State>();
  router.state_->endpoint = endpoint_;
  std::vector<std::string> names;
  for (auto& [name, handler] : handlers_) {
    // A name accepted twice is announced once, and its last handler wins: a, b, a gives the names
    // a, b and the second handler for a.
    if (!router.state_->handlers.count(name)) names.push_back(name);
    router.state_->handlers[name] = handler;
  }
  endpoint_.set_alpns(names);
  auto state = router.state_;
  auto ex = endpoint_.core()->ex;
  // State and executor are passed as parameters, not captured: parameters are copied into the
  // coroutine, while captures would die with the temporary lambda.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<State> state, asio::any_io_executor ex) -> asio::awaitable<void> {
        for (;;) {
          Connection conn;
          try {
            conn = co_await state->endpoint.accept();
          } catch (const std::exception&) {
            // A failed accept ends the loop for good.
            co_return;
          }
          if (state->stopped) co_return;
          auto it = state->handlers.find(conn.alpn());
          if (it == state->handlers.end()) {
            conn.close(0, "unknown protocol");
            continue;
          }
          asio::co_spawn(ex, run_handler(it->second, conn), asio::detached);
        }
      }(state, ex),
      asio::detached);
  return router;
}

const Endpoint& Router::endpoint() const { return state_->endpoint; }

asio::awaitable<void> Router::shutdown() {
  // The local copy keeps the state alive if the Router is destroyed during the wait. The flag is
  // set first, so a connection accepted meanwhile gets no handler.
  auto state = state_;
  state->stopped = true;
  state->endpoint.set_alpns({});
  co_await state->endpoint.close();
}

}  // namespace qb::p2p
