#include "cli/commands/serve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <future>
#include <optional>
#include <vector>

#include "cli/commands/output.hpp"
#include "cli/commands/store_and_llm.hpp"
#include "cli/serve_routes.hpp"
#include "core/data_dir.hpp"
#include "core/store/store.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/connection_list.hpp"
#include "platform/async/runtime.hpp"
#include "platform/error.hpp"
#include "sync/api.hpp"
#include "sync/sync_all.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::cli::commands {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How often the running server syncs with every paired device.
constexpr auto kBackgroundSyncPeriod = std::chrono::seconds(60);
constexpr std::size_t kHeaderLimit = 64 * 1024;
// After a reply sent before the whole request was read, what the client still sends is read
// (bounded) so that it sees the reply rather than a reset connection.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = 16 * kMaxBody;

// One open connection, owned by its coroutine; the server lists it while it is open.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  async::ConnectionList<Connection>::Place place;
};

// Errors of the HTTP parser (the request is malformed), as opposed to the connection's own.
bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct ApiServer::Impl {
  Impl(std::shared_ptr<ServeState> s, ServeLimits l) : limits(l), state(std::move(s)) {}
  // Stops the sync endpoint, then waits for the store and file work still running.
  ~Impl() {
    if (sync) {
      auto stopped = asio::co_spawn(runtime.io(), sync->shutdown(), asio::use_future);
      stopped.wait_for(std::chrono::seconds(10));
    }
    calls.join();
    runtime.shutdown();
  }

  asio::awaitable<void> listen();
  void admit(tcp::socket socket);
  asio::awaitable<void> session(std::shared_ptr<Connection> conn);
  asio::awaitable<beast::error_code> send(Connection& c, const Reply& reply, unsigned version, bool keep_alive,
                                          bool head_only);
  asio::awaitable<void> drain_and_close(Connection& c);
  void stop();

  const ServeLimits limits;
  const std::shared_ptr<ServeState> state;
  uint16_t port = 0;
  // Everything below is used on the I/O thread only.
  bool stopping = false;
  // One I/O thread drives the acceptor and every connection.
  async::Runtime runtime{1};
  // The requests' store and file work (the sync endpoint's runs on the runtime's pool): a thread for each connection admitted at most, started as
  // work finds the others busy. A call waits in the store's line of writers, as long as the line
  // is; with fewer threads, calls would wait for a thread before they could take their place.
  async::BlockingPool calls{limits.max_connections};
  tcp::acceptor acceptor{runtime.io()};
  // A connection waits from its start, and again after each reply, until its next request is
  // read whole.
  async::ConnectionList<Connection> connections{runtime.io().get_executor(), limits.max_connections,
                                                [](Connection& c) { c.stream.close(); }};
  // Device sync, when it runs: gone before the runtime.
  std::shared_ptr<sync::SyncEndpoint> sync;
  std::shared_ptr<sync::PeriodicSync> periodic;
};

asio::awaitable<void> ApiServer::Impl::listen() {
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (stopping) break;
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      // Out of descriptors and the like: wait a moment rather than spin.
      asio::steady_timer pause(runtime.io(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    try {
      admit(std::move(socket));
    } catch (const std::exception&) {
      // No memory for one more connection: it is dropped, the server goes on.
    }
  }
  co_await connections.until_empty();
}

void ApiServer::Impl::admit(tcp::socket socket) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  if (!connections.admit(*conn)) {
    // Every connection is being answered: the new one has to go.
    conn->stream.close();
    return;
  }
  try {
    asio::co_spawn(runtime.io(), session(conn), [this, conn](std::exception_ptr) {
      // A connection that failed in an unforeseen way is dropped like any other; the server goes on.
      connections.ended(*conn);
    });
  } catch (...) {
    connections.ended(*conn);
    throw;
  }
}

void ApiServer::Impl::stop() {
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);  // the pending accept ends with operation_aborted
  connections.close_all();
}

asio::awaitable<void> ApiServer::Impl::session(std::shared_ptr<Connection> conn) {
  Connection& c = *conn;
  beast::flat_buffer buffer;
  while (c.place.open) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // set once the route is known
    // One deadline for the whole request, headers and body: trickling bytes does not extend it.
    connections.start_waiting(c);
    c.stream.expires_after(limits.request_time);
    auto [ec, read] = co_await http::async_read_header(c.stream, buffer, parser, kTuple);
    if (ec) {
      // A malformed request is answered; a client that left, ran out of time or was closed is not.
      if (is_parse_error(ec)) {
        const Reply bad = bad_request();
        co_await send(c, bad, 11, false, false);
        co_await drain_and_close(c);
      }
      co_return;
    }
    const Request& head = parser.get();
    const unsigned version = head.version();
    const bool keep_alive = head.keep_alive();
    const bool head_only = head.method() == http::verb::head;
    Route route = cli::route(head);
    if (route.refusal) {
      co_await send(c, *route.refusal, version, false, false);
      co_await drain_and_close(c);
      co_return;
    }

    if (head[http::field::expect] == "100-continue") {
      http::response<http::empty_body> go_on{http::status::continue_, version};
      auto [wec, written] = co_await http::async_write(c.stream, go_on, kTuple);
      if (wec) co_return;
    }
    const bool too_long = parser.content_length() && *parser.content_length() > kMaxBody;
    if (!too_long) {
      parser.body_limit(kMaxBody);
      std::tie(ec, read) = co_await http::async_read(c.stream, buffer, parser, kTuple);
    }
    if (too_long || ec == http::error::body_limit || (!ec && parser.get().body().size() > kMaxBody)) {
      const Reply too_big = body_too_large();
      co_await send(c, too_big, version, false, false);
      co_await drain_and_close(c);
      co_return;
    }
    if (ec) co_return;

    connections.stop_waiting(c);
    c.stream.expires_never();
    auto answer = [st = state, name = std::move(route.api_name), request = parser.release()] {
      return name ? handle_api(*st, *name, request) : serve_static(*st, request);
    };
    const Reply reply = co_await async::run_blocking(calls, answer);
    if (!c.place.open) co_return;  // the server stopped meanwhile
    c.stream.expires_after(limits.request_time);
    ec = co_await send(c, reply, version, keep_alive, head_only);
    if (ec) co_return;
    if (!keep_alive || reply.close) {
      co_await drain_and_close(c);
      co_return;
    }
  }
}

asio::awaitable<beast::error_code> ApiServer::Impl::send(Connection& c, const Reply& reply, unsigned version,
                                                         bool keep_alive, bool head_only) {
  http::response<http::string_body> res{reply.status, version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  if (reply.no_store) res.set(http::field::cache_control, "no-store");
  if (reply.allow_post) res.set(http::field::allow, "POST");
  res.body() = reply.body;
  res.keep_alive(keep_alive && !reply.close);
  res.prepare_payload();
  if (head_only) res.body().clear();  // a reply to HEAD names the length but carries no body
  auto [ec, written] = co_await http::async_write(c.stream, res, kTuple);
  co_return ec;
}

asio::awaitable<void> ApiServer::Impl::drain_and_close(Connection& c) {
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.expires_after(kDrainTime);
  std::vector<char> chunk(64 * 1024);
  for (std::size_t total = 0; total < kDrainBytes && c.place.open;) {
    auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(chunk), kTuple);
    if (rec || n == 0) break;
    total += n;
  }
  connections.close(c);
}

ApiServer::ApiServer(const fs::path& store_path, core::llm::Llm llm, std::optional<fs::path> static_dir, uint16_t port,
                     ServeLimits limits)
    : impl_(std::make_unique<Impl>(make_serve_state(store_path, std::move(llm), std::move(static_dir)), limits)) {
  // The error codes, not the library's exceptions, whose text names its own source files.
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  impl_->acceptor.open(at.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(at, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec == asio::error::address_in_use)
    fail("port {} on 127.0.0.1 is in use: stop what listens there, or choose another port with `--port` (0 = any "
         "free port)",
         port);
  if (ec) throw os_error(ec.value(), fmt::format("listening on 127.0.0.1:{}", port));
  impl_->port = impl_->acceptor.local_endpoint().port();
}

ApiServer::~ApiServer() { stop(); }

std::optional<Error> ApiServer::start_sync(const fs::path& store_path) {
  try {
    auto store = std::make_shared<sync::SharedStore>(core::store::Store::open(store_path));
    impl_->sync = sync::sync_listen(store, impl_->runtime.io().get_executor(), impl_->runtime.blocking().get_executor());
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  impl_->periodic = sync::start_periodic_sync(impl_->sync, kBackgroundSyncPeriod);
  std::weak_ptr<sync::SyncEndpoint> weak = impl_->sync;
  set_sync_api(*impl_->state, [weak, io = impl_->runtime.io().get_executor()](const std::string& name,
                                                                           const nlohmann::json& args) {
    auto endpoint = weak.lock();
    if (!endpoint) fail("sync is not running");
    auto call = [](std::shared_ptr<sync::SyncEndpoint> ep, std::string name,
                   nlohmann::json args) -> asio::awaitable<nlohmann::json> {
      co_return co_await sync::call_sync_api(std::move(name), *ep, std::move(args));
    };
    return asio::co_spawn(io, call(endpoint, name, args), asio::use_future).get();
  });
  return std::nullopt;
}

uint16_t ApiServer::port() const { return impl_->port; }

void ApiServer::serve() { impl_->runtime.block_on(impl_->listen()); }

void ApiServer::stop() {
  asio::post(impl_->runtime.io(), [impl = impl_.get()] { impl->stop(); });
}

void run_serve(const Commands::Serve& args) {
  const fs::path store_path = core::default_store_path();
  core::store::Store::open(store_path);  // open errors end the command before anything is served
  core::llm::Llm llm = commands::load_llm();
  std::optional<fs::path> static_dir;
  if (args.static_dir) static_dir = fs::path(*args.static_dir);
  ApiServer server(store_path, std::move(llm), std::move(static_dir), args.port);
  if (!args.no_sync) {
    if (auto failure = server.start_sync(store_path)) commands::note(fmt::format("sync is off: {}\n", failure->message()));
  }
  commands::outf("Serving on http://127.0.0.1:{}\n", server.port());
  std::fflush(stdout);
  server.serve();
}

}  // namespace qb::cli::commands
