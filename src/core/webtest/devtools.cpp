/*
 * Turns an asynchronous WebSocket into blocking calls on the caller's thread. The constructor asks
 * the HTTP endpoint for the WebSocket address and connects to it; after that each call numbers its
 * request, writes it and reads until the reply of that number arrives. Nothing reads the socket
 * between calls, so events are gathered only while a call waits for its reply. An operation that
 * throws while it runs closes the connection for good.
 */
#include "core/webtest/devtools.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "platform/async/timeout.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/url.hpp"

namespace qb::core::webtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The largest DevTools message read (a target list of a browser with many tabs stays far below).
constexpr size_t kMessageLimit = 16u << 20;

}  // namespace

struct DevToolsBrowser::Impl {
  // Declared before the socket, which is built on it and so must be destroyed first.
  asio::io_context io;
  beast::websocket::stream<tcp::socket> socket{io};
  int64_t next_id = 0;
  // Set only once the handshake is done and cleared by close, so call_in refuses a connection that
  // was given up.
  bool open = false;
  std::function<bool(const Json&)> keep;
  std::vector<Json> kept;

  // An event passing by while a reply is awaited.
  void seen(Json&& event) {
    if (!keep || !keep(event)) return;
    // At the limit the oldest stay: with 1024 kept, the 1025th is dropped until take_events
    // empties the list.
    if (kept.size() < kKeptEvents) kept.push_back(std::move(event));
  }

  // Runs `op` on this thread until it ends or `limit` passes; the connection is given up then.
  template <typename T>
  T run(asio::awaitable<T> op, std::string timeout_text) {
    auto result = asio::co_spawn(io, async::with_timeout(std::move(op), kDevToolsCallLimit, std::move(timeout_text)),
                                 asio::use_future);
    // The previous run left the context stopped for want of work; without a restart, run would
    // return at once and result.get() would wait forever.
    io.restart();
    io.run();
    try {
      return result.get();
    } catch (...) {
      // A failed operation may have stopped in the middle of a message, so the stream isn't used
      // again.
      close();
      throw;
    }
  }

  void close() {
    open = false;
    boost::system::error_code ignored;
    // Closes the TCP socket without a WebSocket closing handshake, so it never waits for Chrome.
    socket.next_layer().close(ignored);
  }

  asio::awaitable<void> connect(Url url) {
    std::string host = url.host.value_or("");
    // The resolver takes "::1", not "[::1]"; the authority below keeps the brackets.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(io);
    const std::string port = std::to_string(url.port.value_or(80));
    auto found = co_await resolver.async_resolve(host, port, asio::use_awaitable);
    co_await asio::async_connect(socket.next_layer(), found, asio::use_awaitable);
    socket.read_message_max(kMessageLimit);
    std::string path;
    for (const std::string& segment : url.path) path += "/" + segment;
    // Named, not temporaries: they must outlive the suspension.
    const std::string authority = *url.host + (url.port ? fmt::format(":{}", *url.port) : "");
    co_await socket.async_handshake(authority, path, asio::use_awaitable);
  }

  // The message is taken by value so that it lives in the coroutine's frame while the write is
  // suspended.
  asio::awaitable<Json> exchange(int64_t id, std::string message) {
    co_await socket.async_write(asio::buffer(message), asio::use_awaitable);
    for (;;) {
      beast::flat_buffer buffer;
      co_await socket.async_read(buffer, asio::use_awaitable);
      std::optional<Json> reply = try_parse_json(beast::buffers_to_string(buffer.data()));
      if (!reply || !reply->is_object()) continue;
      // Ids start at 1, so the -1 standing in for a missing id matches no request.
      if (reply->value("id", int64_t(-1)) == id) co_return std::move(*reply);
      if (reply->contains("method")) seen(std::move(*reply));
    }
  }
};

DevToolsBrowser::DevToolsBrowser(std::string_view address) : impl_(std::make_unique<Impl>()) {
  with_context(fmt::format("Chrome's DevTools at {} didn't answer", address), [&] {
    HttpClient http(HttpClientOptions{.connect_timeout = std::chrono::seconds(5), .total_timeout = kDevToolsCallLimit,
                                      .max_body = 1 << 20});
    HttpResponse version = http.get(fmt::format("http://{}/json/version", address));
    if (version.status != 200) fail("HTTP {}", version.status);
    std::optional<Json> info = try_parse_json(version.text());
    // A missing key reads as null here, because indexing a non-const object inserts it, and fails
    // the same check.
    if (!info || !info->is_object() || !(*info)["webSocketDebuggerUrl"].is_string())
      fail("no webSocketDebuggerUrl in /json/version");
    Url url = parse_url((*info)["webSocketDebuggerUrl"].get<std::string>());
    if (url.scheme != "ws") fail("{} is no ws: address", url.text());
    impl_->run(impl_->connect(std::move(url)), "no WebSocket within the time limit");
    impl_->open = true;
  });
}

DevToolsBrowser::~DevToolsBrowser() {
  if (impl_->open) impl_->close();
}

Json DevToolsBrowser::call(std::string_view method, const Json& params) { return call_in("", method, params); }

void DevToolsBrowser::keep_events(std::function<bool(const Json& event)> keep) { impl_->keep = std::move(keep); }

std::vector<Json> DevToolsBrowser::take_events() {
  // Chrome sends what it recorded before it answers: a command answered now brings them all in.
  call("Browser.getVersion");
  // Reached only when the command succeeded; otherwise the kept events stay for the next take.
  return std::exchange(impl_->kept, {});
}

Json DevToolsBrowser::call_in(std::string_view session, std::string_view method, const Json& params) {
  if (!impl_->open) fail("the DevTools connection is closed");
  const int64_t id = ++impl_->next_id;
  Json request = {{"id", id}, {"method", std::string(method)}, {"params", params}};
  if (!session.empty()) request["sessionId"] = std::string(session);
  Json reply = impl_->run(impl_->exchange(id, dump_json(request)),
                          fmt::format("Chrome didn't answer {} within {} s", method, kDevToolsCallLimit.count()));
  // Thrown after run has returned, so an error reply leaves the connection open for further calls.
  if (reply.contains("error")) {
    const Json& error = reply["error"];
    fail("{}: {}", method, error.is_object() && error["message"].is_string() ? error["message"].get<std::string>()
                                                                              : dump_json(error));
  }
  return reply.contains("result") ? reply["result"] : Json::object();
}

}  // namespace qb::core::webtest
