#include "desktop/control_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <future>
#include <tuple>

#include "platform/async/blocking.hpp"
#include "platform/async/connection_list.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error.hpp"
#include "platform/json/arguments.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/text.hpp"

namespace qb::desktop {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 8192;

// A message's members: a text of another kind counts as absent.
std::optional<std::string> text_of(const Json& message, const char* key) {
  return Arguments(message, kOptionalArguments).optional_text(key);
}

Json refusal(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

void forward(const Json& message, ControlHandlers& handlers) {
  try {
    handlers.emit_to_windows("microbrowser", message);
  } catch (const std::exception&) {
    // The windows may be gone; the paired devices still get the event.
  }
  handlers.replay_event(message);
}

Json notify_reply(const Json& message, ControlHandlers& handlers) {
  if (!handlers.notifier_ready()) return refusal("notifications aren't ready yet");
  auto refused = handlers.notify_session(text_of(message, "session").value_or(""), text_of(message, "title"),
                                         text_of(message, "message").value_or(""));
  if (refused) return refusal(*refused);
  return Json{{"ok", true}};
}

// An answered request whose handler failed gets the failure as its answer: its client waits.
template <typename Answer>
Json answered(Answer answer) {
  try {
    return answer();
  } catch (const std::exception& e) {
    return refusal(chain_text(e));
  }
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

bool ControlLineReader::feed(std::string_view bytes) {
  if (failed_) return false;
  // Every line the bytes finish or continue is measured before anything is kept.
  std::size_t open = open_line_;
  for (std::string_view rest = bytes;;) {
    const std::size_t newline = rest.find('\n');
    const std::size_t part = newline == std::string_view::npos ? rest.size() : newline;
    if (part > limit_ - open) {
      failed_ = true;
      pending_.clear();
      taken_ = scanned_ = open_line_ = 0;
      return false;
    }
    if (newline == std::string_view::npos) {
      open += part;
      break;
    }
    open = 0;
    rest.remove_prefix(newline + 1);
  }
  pending_.append(bytes);
  open_line_ = open;
  return true;
}

std::optional<std::string> ControlLineReader::next_line() {
  const std::size_t newline = pending_.find('\n', scanned_);
  if (newline == std::string::npos) {
    // What was handed out goes; the open line moves to the front.
    pending_.erase(0, taken_);
    taken_ = 0;
    scanned_ = pending_.size();
    return std::nullopt;
  }
  std::size_t end = newline;
  if (end > taken_ && pending_[end - 1] == '\r') --end;
  std::string line = pending_.substr(taken_, end - taken_);
  taken_ = scanned_ = newline + 1;
  return line;
}

std::optional<std::string> ControlLineReader::finish() {
  if (failed_ || taken_ == pending_.size()) return std::nullopt;
  std::string line = pending_.substr(taken_);
  if (line.ends_with('\r')) line.pop_back();
  pending_.clear();
  taken_ = scanned_ = open_line_ = 0;
  return line;
}

ControlLine read_control_line(std::string_view line) {
  if (!is_utf8(line)) return {ControlLine::Kind::not_utf8, {}};
  if (is_blank(line)) return {ControlLine::Kind::blank, {}};
  if (std::optional<Json> message = try_parse_json(line)) return {ControlLine::Kind::message, std::move(*message)};
  return {ControlLine::Kind::not_json, {}};
}

std::optional<Json> handle_control_message(Json message, ControlHandlers& handlers) {
  const std::string type = text_of(message, "type").value_or("");
  if (type == "notify") return answered([&] { return notify_reply(message, handlers); });
  if (type == "remote_browser") return answered([&] { return handlers.run_remote_browser_request(message); });
  if (type == "show") {
    handlers.show_main_window();
    return std::nullopt;
  }
  if (type == "open_browser") {
    handlers.open_in_microbrowser(text_of(message, "url").value_or(""));
    return std::nullopt;
  }
  if (type == "run_start") message["popped"] = handlers.window_exists("microbrowser");
  forward(message, handlers);
  return std::nullopt;
}

UniqueFd bind_control_socket(const std::filesystem::path& path) {
  const std::string text = path.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (text.size() >= sizeof(address.sun_path))
    throw Error("the socket path is too long").context("binding " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  ::unlink(text.c_str());
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) throw os_error(errno, "binding " + text);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    throw os_error(errno, "binding " + text);
  // The data folder is 0700, so nobody else reaches the socket before it is narrowed here.
  if (::chmod(text.c_str(), 0600) != 0) throw os_error(errno, "binding " + text);
  if (::listen(fd.get(), 64) != 0) throw os_error(errno, "binding " + text);
  return fd;
}

namespace {

// One open connection, owned by its coroutine; the server lists it while it is open.
struct Connection {
  explicit Connection(Local::socket s) : socket(std::move(s)) {}
  Local::socket socket;
  async::ConnectionList<Connection>::Place place;
  bool at_end = false;  // the peer has finished sending
  std::string chunk = std::string(kReadChunk, '\0');
};

}  // namespace

// Everything but the blocking work runs on one strand of the runtime.
struct ControlServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(async::Runtime& r, std::shared_ptr<ControlHandlers> h, ControlLimits l)
      : runtime(r),
        handlers(std::move(h)),
        limits(l),
        strand(asio::make_strand(r.io())),
        acceptor(strand),
        connections(strand, l.max_connections, [](Connection& c) {
          boost::system::error_code ec;
          c.socket.close(ec);
        }) {}

  asio::awaitable<void> listen();
  void admit(int fd);
  asio::awaitable<void> serve(std::shared_ptr<Connection> conn);
  // The connection's next line within the idle time; nothing when it ends, idles too long, or
  // sends a line over the limit.
  asio::awaitable<std::optional<std::string>> read_line(Connection& c, ControlLineReader& reader);
  // The message's reply, if any, from the blocking pool.
  asio::awaitable<std::optional<Json>> handle(Json message);
  // False when the reply could not go out within the idle time: the connection must close, as
  // a line cut off would garble the next one.
  asio::awaitable<bool> send(Connection& c, std::string text);
  void stop();

  async::Runtime& runtime;
  const std::shared_ptr<ControlHandlers> handlers;
  const ControlLimits limits;
  asio::strand<asio::io_context::executor_type> strand;
  Local::acceptor acceptor;
  // A connection waits from its start, and again after each message, until its next line.
  async::ConnectionList<Connection> connections;
  bool stopping = false;
  std::promise<void> ended;  // set once listen() and every connection are done
};

asio::awaitable<void> ControlServer::Impl::listen() {
  while (!stopping) {
    auto [ec] = co_await acceptor.async_wait(Local::acceptor::wait_read, kTuple);
    if (stopping) break;
    if (ec) break;  // the listener is gone
    // Taken here rather than by the acceptor so that the descriptor is close-on-exec from the
    // start: the agents the app starts must not inherit connections.
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) break;
      // Out of descriptors and the like: wait a moment rather than spin.
      asio::steady_timer pause(strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    try {
      admit(fd);
    } catch (const std::exception&) {
      // No memory for one more connection: it is dropped, the server goes on.
    }
  }
  co_await connections.until_empty();
}

void ControlServer::Impl::admit(int fd) {
  Local::socket socket(strand);
  try {
    socket.assign(Local(), fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  socket.non_blocking(true);  // reads of what has arrived never wait
  auto conn = std::make_shared<Connection>(std::move(socket));
  if (!connections.admit(*conn)) {
    // Every connection is being answered: the new one has to go.
    boost::system::error_code ec;
    conn->socket.close(ec);
    return;
  }
  try {
    // A connection that failed in an unforeseen way is dropped like any other.
    auto ended = [self = shared_from_this(), conn](std::exception_ptr) { self->connections.ended(*conn); };
    asio::co_spawn(strand, serve(conn), asio::bind_executor(strand, std::move(ended)));
  } catch (...) {
    connections.ended(*conn);
    throw;
  }
}

asio::awaitable<void> ControlServer::Impl::serve(std::shared_ptr<Connection> conn) {
  Connection& c = *conn;
  ControlLineReader reader;
  while (c.place.open) {
    connections.start_waiting(c);
    std::optional<std::string> line = co_await read_line(c, reader);
    if (!line) break;
    connections.stop_waiting(c);
    ControlLine read = read_control_line(*line);
    std::optional<Json> reply;
    if (read.kind == ControlLine::Kind::not_utf8) break;
    if (read.kind == ControlLine::Kind::blank || read.kind == ControlLine::Kind::not_json) continue;
    if (read.kind == ControlLine::Kind::message) reply = co_await handle(std::move(read.value));
    if (reply && c.place.open && !co_await send(c, dump_json(*reply) + "\n")) break;
  }
  connections.close(c);
}

asio::awaitable<std::optional<std::string>> ControlServer::Impl::read_line(Connection& c, ControlLineReader& reader) {
  // One deadline for the whole line: trickling bytes does not extend it.
  const Clock::time_point deadline = Clock::now() + limits.idle_time;
  for (;;) {
    if (auto line = reader.next_line()) co_return line;
    if (c.at_end || !c.place.open) co_return std::nullopt;
    // What has arrived is read whatever the time: only a connection that sends nothing idles.
    boost::system::error_code ec;
    std::size_t n = c.socket.read_some(asio::buffer(c.chunk), ec);
    if (ec == asio::error::would_block) {
      const Clock::duration left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) co_return std::nullopt;
      auto read = c.socket.async_read_some(asio::buffer(c.chunk), kTuple);
      try {
        std::tie(ec, n) = co_await async::with_timeout(std::move(read), left);
      } catch (const Error&) {
        co_return std::nullopt;  // idle for too long
      }
    }
    if (ec == asio::error::eof) {
      // The last line may end with the stream.
      c.at_end = true;
      co_return reader.finish();
    }
    if (ec || !reader.feed(std::string_view(c.chunk.data(), n))) co_return std::nullopt;
  }
}

asio::awaitable<std::optional<Json>> ControlServer::Impl::handle(Json message) {
  auto work = [h = handlers, m = std::move(message)]() mutable -> std::optional<Json> {
    try {
      return handle_control_message(std::move(m), *h);
    } catch (const std::exception&) {
      // A message that is not answered has nobody to tell: its failure is dropped, as the
      // window calls' own are.
      return std::nullopt;
    }
  };
  co_return co_await async::run_blocking(runtime.blocking(), work);
}

asio::awaitable<bool> ControlServer::Impl::send(Connection& c, std::string text) {
  auto write = asio::async_write(c.socket, asio::buffer(text), kTuple);
  try {
    co_await async::with_timeout(std::move(write), limits.idle_time);
  } catch (const Error&) {
    co_return false;
  }
  // A failed write is let be: a peer that stopped reading may still send.
  co_return true;
}

void ControlServer::Impl::stop() {
  stopping = true;
  boost::system::error_code ec;
  acceptor.close(ec);  // the pending wait ends with operation_aborted
  connections.close_all();
}

ControlServer::ControlServer(async::Runtime& runtime, UniqueFd listener, std::shared_ptr<ControlHandlers> handlers,
                             ControlLimits limits)
    : impl_(std::make_shared<Impl>(runtime, std::move(handlers), limits)) {
  // The acceptor owns a descriptor of its own; `listener` closes the one it was given.
  const int fd = ::fcntl(listener.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw os_error(errno, "serving the control socket");
  try {
    impl_->acceptor.assign(Local(), fd);
    impl_->acceptor.non_blocking(true);
  } catch (const std::exception& e) {
    if (!impl_->acceptor.is_open()) ::close(fd);
    throw Error(e.what()).context("serving the control socket");
  }
  // The end is told through a plain pointer: the destructor, which waits for it, then holds the
  // last reference, so that the handlers go on its thread and not on one of the runtime's.
  auto ended = [impl = impl_.get()](std::exception_ptr) { impl->ended.set_value(); };
  asio::co_spawn(impl_->strand, impl_->listen(), asio::bind_executor(impl_->strand, std::move(ended)));
}

ControlServer::~ControlServer() {
  std::future<void> ended = impl_->ended.get_future();
  asio::post(impl_->strand, [impl = impl_] { impl->stop(); });
  if (!impl_->runtime.io().stopped()) ended.wait();
}

}  // namespace qb::desktop
