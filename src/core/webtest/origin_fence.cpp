/*
 * Runs a web proxy on loopback, on one thread, and lets through what judge_request passes. An
 * accepted connection becomes a Pipe with a serve coroutine: judge_and_answer reads one request
 * head and then answers it here, relays the request and its reply (forward) or copies bytes both
 * ways (tunnel), after which both sockets are closed. Socket work stays on the fence's thread once
 * it runs, so pipes needs no lock; refused has one and probed is atomic, because the owner reads
 * them from outside. The destructor has the sockets closed on that thread and joins it before the
 * state goes.
 */
#include "core/webtest/origin_fence.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <mutex>
#include <set>

#include "core/webtest/addresses.hpp"
#include "platform/async/thread_group.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/net/url.hpp"

namespace qb::core::webtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// With this token a failed operation hands back its error code as the first part of a tuple
// instead of throwing, so each caller has to look at it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr auto kStopLimit = std::chrono::seconds(2);
constexpr std::string_view kRefusedPage =
    "<!doctype html><title>Refused</title><p>The web test's fence keeps this test on the page under test; this "
    "address lies elsewhere.\n";
constexpr std::string_view kProbePage = "<!doctype html><title>Fenced</title>\n";
constexpr std::string_view kRefusedTunnel = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTunnelFailed = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection Established\r\n\r\n";

std::optional<Url> parsed(std::string_view text) {
  try {
    return parse_url(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

uint16_t effective_port(const Url& url) { return url.port.value_or(url.scheme == "https" ? 443 : 80); }

// The proxy gets absolute URLs, but a site expects path and query only: segments "a" and "b" with
// the query "c=1" give "/a/b?c=1", and no segments give "/". A fragment is left out.
std::string origin_form(const Url& url) {
  std::string target;
  for (const std::string& segment : url.path) target += "/" + segment;
  if (target.empty()) target = "/";
  if (url.query) target += "?" + *url.query;
  return target;
}

// Host names of tunnels are judged on their own: "host:port" and nothing else.
bool authority_only(std::string_view target) {
  return !target.empty() && target.find_first_of("/\\@?#") == std::string_view::npos;
}

}  // namespace

FenceVerdict judge_request(std::string_view origin, std::string_view probe_host, std::string_view method,
                           std::string_view target) {
  // The verdict starts as a refusal, and only a matched rule changes its kind; a path that returns
  // early therefore refuses.
  FenceVerdict verdict;
  // A page without a web origin (a file) has no site to reach.
  const std::optional<Url> allowed = web_origin(origin) == std::string(origin) ? parsed(origin) : std::nullopt;
  if (method == "CONNECT") {
    verdict.refused = fmt::format("a connection to {}", target);
    std::optional<Url> asked = authority_only(target) ? parsed("http://" + std::string(target)) : std::nullopt;
    if (asked && allowed && asked->host == allowed->host && effective_port(*asked) == effective_port(*allowed)) {
      verdict.kind = FenceVerdict::Kind::pass;
      verdict.host = *asked->host;
      verdict.port = effective_port(*asked);
    }
    return verdict;
  }
  std::optional<Url> asked = parsed(target);
  if (!asked) {
    verdict.refused = std::string(target);
    return verdict;
  }
  verdict.refused = asked->text();
  // The probe host is matched whatever the port and path. Plain requests must be http, since
  // forward speaks to the site without TLS; an https origin is reached through tunnels alone.
  if (asked->scheme == "http" && asked->host == probe_host) {
    verdict.kind = FenceVerdict::Kind::probe;
  } else if (allowed && asked->scheme == "http" && web_origin(asked->text()) == std::string(origin)) {
    verdict.kind = FenceVerdict::Kind::pass;
    verdict.host = *asked->host;
    verdict.port = effective_port(*asked);
    verdict.target = origin_form(*asked);
  }
  return verdict;
}

struct OriginFence::State {
  std::string origin;
  std::string probe_host;
  uint16_t port = 0;
  std::atomic<bool> probed{false};
  std::mutex lock;
  std::vector<std::string> refused;  // under lock

  asio::io_context io;
  // Keeps io.run() from returning while the fence has nothing to do; the destructor resets it so
  // that the thread can end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{asio::make_work_guard(io)};
  tcp::acceptor acceptor{io};
  // The connections being served, touched on the fence's thread only.
  struct Pipe {
    Pipe(tcp::socket s, const asio::any_io_executor& ex) : client(std::move(s)), upstream(ex) {}
    tcp::socket client;
    tcp::socket upstream;
    void close() {
      boost::system::error_code ignored;
      client.close(ignored);
      upstream.close(ignored);
    }
  };
  // serve's own shared_ptr keeps a pipe alive while it is worked on. This set is there so that the
  // destructor can find the open connections and close them.
  std::set<std::shared_ptr<Pipe>> pipes;
  async::ThreadGroup thread;  // last: joined before the rest goes

  // Called on the fence's thread while take_refused may run on another. Repeated requests are kept
  // as separate entries.
  void refuse(std::string what) {
    std::lock_guard hold(lock);
    refused.push_back(std::move(what));
  }

  asio::awaitable<void> accept_all();
  asio::awaitable<void> serve(std::shared_ptr<Pipe> pipe);
  asio::awaitable<void> judge_and_answer(Pipe& pipe);
  asio::awaitable<boost::system::error_code> reach(Pipe& pipe, const FenceVerdict& verdict);
  asio::awaitable<void> forward(Pipe& pipe, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                                const FenceVerdict& verdict);
  asio::awaitable<void> tunnel(Pipe& pipe, beast::flat_buffer& buffer, const FenceVerdict& verdict);
};

namespace {

// A short answer of the fence's own, after which the connection ends.
asio::awaitable<void> answer(tcp::socket& socket, http::status status, std::string_view page) {
  http::response<http::string_body> reply{status, 11};
  reply.set(http::field::content_type, "text/html; charset=utf-8");
  // A stored copy would let the browser show the probe page again without coming through the
  // fence, and probed would stay false.
  reply.set(http::field::cache_control, "no-store");
  reply.body() = std::string(page);
  reply.keep_alive(false);
  reply.prepare_payload();
  co_await http::async_write(socket, reply, kTuple);
}

// One message from `from` to `to` as it arrives, its body in pieces, framed anew for `to`.
template <bool isRequest>
asio::awaitable<boost::system::error_code> relay(tcp::socket& from, beast::flat_buffer& buffer,
                                                 http::parser<isRequest, http::buffer_body>& parser, tcp::socket& to) {
  // The body passes through this one 16 KiB piece, so its length doesn't add to the memory used.
  std::array<char, 16 * 1024> piece;
  http::serializer<isRequest, http::buffer_body> out{parser.get()};
  do {
    auto& body = parser.get().body();
    if (!parser.is_done()) {
      body.data = piece.data();
      body.size = piece.size();
      auto [ec, n] = co_await http::async_read(from, buffer, parser, kTuple);
      // need_buffer only says that the piece is full and the body goes on; the next round takes
      // the rest.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return ec;
      // The parser leaves in size the room still free and moves data forward. With 384 of 16384
      // bytes free, 16000 arrived, and data has to go back to the start of the piece before it is
      // written.
      body.size = piece.size() - body.size;
      body.data = piece.data();
      body.more = !parser.is_done();
    } else {
      // A message that was complete with its head, such as a GET request or the reply to HEAD,
      // still needs one write to send that head.
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    auto [ec, n] = co_await http::async_write(to, out, kTuple);
    // Here need_buffer means that the serializer has used up the piece and waits for the next.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
  } while (!parser.is_done() && !out.is_done());
  co_return boost::system::error_code{};
}

// Bytes from one side of a tunnel to the other until either side ends.
asio::awaitable<void> splice(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> data;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(data), kTuple);
    boost::system::error_code ignored;
    if (ec) {
      // Only the sending half is shut: the other side learns that no more comes, while its own
      // bytes can still flow back through the second splice.
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(data.data(), n), kTuple);
    if (wec) {
      // The other splice writes to this socket, so closing it makes that direction fail as well
      // instead of going on alone.
      from.close(ignored);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> OriginFence::State::accept_all() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    // Closed, or out of sockets: nothing more comes through, which keeps the fence shut.
    if (ec) co_return;
    auto pipe = std::make_shared<Pipe>(std::move(socket), io.get_executor());
    pipes.insert(pipe);
    asio::co_spawn(io, serve(pipe), asio::detached);
  }
}

asio::awaitable<void> OriginFence::State::serve(std::shared_ptr<Pipe> pipe) {
  try {
    co_await judge_and_answer(*pipe);
  } catch (const std::exception&) {
    // Whatever went wrong, the connection ends and nothing more goes through it.
  }
  // One request per connection: the browser opens another for the next, which is judged anew.
  pipe->close();
  // Comes after close and on the fence's thread, like the insert in accept_all; the parameter
  // still holds the pipe here.
  pipes.erase(pipe);
}

asio::awaitable<void> OriginFence::State::judge_and_answer(Pipe& pipe) {
  beast::flat_buffer buffer;
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  // Lifts Beast's default body limit, which would break off large uploads; forward does the same
  // for downloads.
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(pipe.client, buffer, parser, kTuple);
  // A broken head, or one beyond kHeaderLimit, gets no answer: serve just closes the connection.
  if (ec) co_return;
  const auto& head = parser.get();
  const FenceVerdict verdict = judge_request(origin, probe_host, head.method_string(), head.target());
  const bool tunnel_asked = head.method() == http::verb::connect;
  switch (verdict.kind) {
    case FenceVerdict::Kind::probe:
      probed = true;
      co_await answer(pipe.client, http::status::ok, kProbePage);
      co_return;
    case FenceVerdict::Kind::refuse:
      // Kept before it is answered: a page that learns of the refusal finds it reported.
      refuse(verdict.refused);
      // The browser's tunnel request gets a bare 403 without a page, as there is no plain request
      // whose page it could show.
      if (tunnel_asked) {
        co_await asio::async_write(pipe.client, asio::buffer(kRefusedTunnel), kTuple);
      } else {
        co_await answer(pipe.client, http::status::forbidden, kRefusedPage);
      }
      co_return;
    case FenceVerdict::Kind::pass:
      if (tunnel_asked) {
        co_await tunnel(pipe, buffer, verdict);
      } else {
        co_await forward(pipe, buffer, parser, verdict);
      }
      co_return;
  }
}

asio::awaitable<boost::system::error_code> OriginFence::State::reach(Pipe& pipe, const FenceVerdict& verdict) {
  std::string host = verdict.host;
  // The verdict keeps IPv6 hosts in brackets, but the resolver wants the bare address: "[::1]"
  // becomes "::1".
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(io);
  const std::string port = std::to_string(verdict.port);
  // Names are looked up only here, after a pass verdict, so a refused host doesn't even cause a
  // name lookup by the fence.
  auto [ec, found] = co_await resolver.async_resolve(host, port, kTuple);
  if (ec) co_return ec;
  // Tries the addresses found one after another until one accepts; cec is the error when none
  // does.
  auto [cec, endpoint] = co_await asio::async_connect(pipe.upstream, found, kTuple);
  co_return cec;
}

asio::awaitable<void> OriginFence::State::forward(Pipe& pipe, beast::flat_buffer& buffer,
                                                  http::request_parser<http::buffer_body>& parser,
                                                  const FenceVerdict& verdict) {
  // reach gives an error code, which is true when the connection failed.
  if (co_await reach(pipe, verdict)) {
    co_await answer(pipe.client, http::status::bad_gateway, "");
    co_return;
  }
  auto& request = parser.get();
  const bool head = request.method() == http::verb::head;
  request.target(verdict.target);
  // These two headers are meant for the proxy, not for the site.
  request.erase("Proxy-Connection");
  request.erase(http::field::proxy_authorization);
  // The pipe carries one request, so the site is asked to close after its reply; the browser is
  // told the same below. A reply without a stated length then ends with the connection.
  request.keep_alive(false);
  if (co_await relay(pipe.client, buffer, parser, pipe.upstream)) co_return;

  beast::flat_buffer from_site;
  http::response_parser<http::buffer_body> reply;
  reply.header_limit(kHeaderLimit);
  reply.body_limit(boost::none);
  // A reply to HEAD may state a length yet has no body; without skip the parser would wait for
  // bytes that never come.
  if (head) reply.skip(true);
  auto [ec, n] = co_await http::async_read_header(pipe.upstream, from_site, reply, kTuple);
  if (ec) co_return;
  reply.get().keep_alive(false);
  co_await relay(pipe.upstream, from_site, reply, pipe.client);
}

asio::awaitable<void> OriginFence::State::tunnel(Pipe& pipe, beast::flat_buffer& buffer, const FenceVerdict& verdict) {
  using namespace asio::experimental::awaitable_operators;
  if (co_await reach(pipe, verdict)) {
    co_await asio::async_write(pipe.client, asio::buffer(kTunnelFailed), kTuple);
    co_return;
  }
  auto [ec, n] = co_await asio::async_write(pipe.client, asio::buffer(kTunnelOpen), kTuple);
  if (ec) co_return;
  // Reading the head may have taken in the first bytes meant for the tunnel. They have to go out
  // before splice starts, as splice reads from the socket alone and would miss them.
  if (buffer.size() > 0) {
    auto [wec, written] = co_await asio::async_write(pipe.upstream, buffer.data(), kTuple);
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
  // Waits for both directions, so one side that has finished sending doesn't cut off the other.
  co_await (splice(pipe.client, pipe.upstream) && splice(pipe.upstream, pipe.client));
}

OriginFence::OriginFence(std::string_view origin) : state_(std::make_shared<State>()) {
  state_->origin = std::string(origin);
  // Names under .invalid never resolve in public DNS, so a browser that went round the proxy could
  // not load this one. The random part gives each fence its own name.
  state_->probe_host = fmt::format("fence-{}.invalid", random_hex(8));
  tcp::acceptor& acceptor = state_->acceptor;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol());
  acceptor.bind(loopback);
  acceptor.listen();
  // Port 0 let the system choose, so the real number is known only after bind. It is stored before
  // the thread starts and not changed later, which is why proxy_url reads it without a lock.
  state_->port = acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, state_->accept_all(), asio::detached);
  // The raw pointer holds because the destructor joins this thread before state_ is released.
  state_->thread.spawn([state = state_.get()] { state->io.run(); });
}

OriginFence::~OriginFence() {
  State& s = *state_;
  // Sockets aren't made for use by two threads at once, so the closing is posted to the fence's
  // thread. Cancelled operations resume their coroutines later, not inside close, so pipes doesn't
  // change during the loop.
  asio::post(s.io, [&s] {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    for (const auto& pipe : s.pipes) pipe->close();
  });
  s.guard.reset();
  // A name still being looked up holds its connection a little longer; it is not waited for.
  if (!s.thread.join_all(kStopLimit)) {
    // After two seconds the loop is stopped with work still pending; the second join has no limit,
    // because the thread must be out of the state before it is destroyed.
    s.io.stop();
    s.thread.join_all();
  }
}

std::string OriginFence::proxy_url() const {
  return fmt::format("http://127.0.0.1:{}", state_->port);
}

std::string OriginFence::probe_url() const { return fmt::format("http://{}/", state_->probe_host); }

bool OriginFence::probed() const { return state_->probed; }

std::vector<std::string> OriginFence::take_refused() {
  std::lock_guard hold(state_->lock);
  // The list is taken and emptied under one lock, so a refusal lands either in this answer or in
  // the next, never in both or neither.
  return std::exchange(state_->refused, {});
}

}  // namespace qb::core::webtest
