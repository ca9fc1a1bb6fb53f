// The Connection and BiStream handles: waiting on a connection's engine, and letting the
// endpoint serve it after every change.
#include "p2p/endpoint.hpp"

#include "p2p/endpoint_core.hpp"
#include "platform/error.hpp"

namespace qb::p2p {

ConnHandle::~ConnHandle() {
  auto core = state->core.lock();
  if (!core || state->removed) return;
  state->released = true;
  core->post_service(state);
}

BiStream::Handle::~Handle() {
  auto& state = conn->state;
  if (state->removed) return;
  state->q->stream_release(sid);
  if (auto core = state->core.lock()) core->post_service(state);
}

namespace {

ConnState& state_of(const std::shared_ptr<ConnHandle>& h) {
  if (!h) throw Error("connection handle is empty");
  return *h->state;
}

[[noreturn]] void throw_closed(const ConnState& c) {
  Error e(c.q->close_info() ? c.q->close_info()->text() : std::string("endpoint closed"));
  e.context("connection lost");
  throw e;
}

// Until the endpoint finds that the stream of `h` can go on (EndpointCore::wake).
asio::awaitable<void> wait_for_input(ConnState& c, BiStream::Handle& h) {
  if (!h.input) h.input.emplace(c.timer.get_executor());
  async::Signal* input = &*h.input;
  c.readers.emplace_back(h.sid, input);
  // Unlisted however the wait ends, a cancelled one included.
  struct Listed {
    ConnState& c;
    async::Signal* input;
    ~Listed() { std::erase_if(c.readers, [this](const auto& r) { return r.second == input; }); }
  } listed{c, input};
  co_await input->wait();
}

}  // namespace

// ---- streams ----

asio::awaitable<size_t> BiStream::read_some(std::span<uint8_t> out) {
  auto& c = state_of(handle_ ? handle_->conn : nullptr);
  auto self = handle_;
  for (;;) {
    size_t n = c.q->stream_read(self->sid, out);
    if (n > 0) {
      if (auto core = c.core.lock()) core->post_service(self->conn->state);
      co_return n;
    }
    if (out.empty() || c.q->stream_at_end(self->sid)) co_return 0;
    if (auto code = c.q->stream_reset_code(self->sid)) fail("stream reset by peer: error {}", *code);
    if (c.q->is_closed() || c.removed) throw_closed(c);
    co_await wait_for_input(c, *self);
  }
}

asio::awaitable<void> BiStream::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    size_t n = co_await read_some(out.subspan(done));
    if (n == 0) fail("stream finished early ({} of {} bytes read)", done, out.size());
    done += n;
  }
}

asio::awaitable<std::vector<uint8_t>> BiStream::read_to_end(size_t limit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(64 * 1024);
  for (;;) {
    size_t n = co_await read_some(chunk);
    if (n == 0) co_return out;
    if (out.size() + n > limit) fail("stream longer than {} bytes", limit);
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
  }
}

namespace {

// Writes from this size on lend the caller's bytes to the engine while the write waits anyway,
// instead of copying them: one copy less per byte of a bulk transfer.
constexpr size_t kLendFrom = 256 * 1024;
// What a lending write copies at its end at least, so that the path stays busy while the write
// waits for the acknowledgement of what went out from the caller's memory.
constexpr uint64_t kLendReserve = 256 * 1024;

void check_writable(ConnState& c, int64_t sid) {
  if (c.q->is_closed() || c.removed) throw_closed(c);
  if (auto code = c.q->stream_stopped(sid)) fail("stream stopped by peer: error {}", *code);
}

// While it lives, the engine may hold bytes of the caller's buffer. However the write ends (an
// error, a cancelled wait), none is left there: what is not sent yet is copied, and what was sent
// but is not yet acknowledged makes the stream's sending side end with a reset, which lets the
// library drop those bytes.
struct Lending {
  std::shared_ptr<ConnState> c;
  int64_t sid;
  Lending(std::shared_ptr<ConnState> state, int64_t s) : c(std::move(state)), sid(s) {}
  Lending(const Lending&) = delete;
  Lending& operator=(const Lending&) = delete;
  ~Lending() {
    if (c->removed) return;  // the engine is never driven again
    c->q->stream_take_back(sid);
    if (c->q->stream_lent(sid) == 0) return;
    c->q->stream_reset_lent(sid, 0);
    if (auto core = c->core.lock()) core->post_service(c);
  }
};

}  // namespace

asio::awaitable<void> BiStream::write_all(std::span<const uint8_t> data) {
  auto& c = state_of(handle_ ? handle_->conn : nullptr);
  auto self = handle_;
  const bool lend = data.size() >= kLendFrom;
  std::optional<Lending> lending;
  if (lend) lending.emplace(self->conn->state, self->sid);
  while (!data.empty()) {
    check_writable(c, self->sid);
    size_t n = lend ? c.q->stream_lend(self->sid, data) : c.q->stream_write(self->sid, data);
    if (n > 0) {
      data = data.subspan(n);
      if (auto core = c.core.lock()) core->post_service(self->conn->state);
      continue;
    }
    co_await c.signal.wait();
  }
  if (!lend) co_return;
  // Everything is handed over. The caller's bytes leave from its own memory while the stream
  // moves on; once what is left of them is no more than what is in flight (the time the last
  // acknowledgement takes), or the stream stops moving (the peer's window is full), the rest is
  // copied, and the write ends when the peer has acknowledged what left from the caller's memory:
  // the transport acknowledges without the peer reading, so this wait always ends.
  for (uint64_t sent = c.q->stream_sent(self->sid);;) {
    check_writable(c, self->sid);
    if (c.q->stream_lent_unsent(self->sid) <= std::max(kLendReserve, c.q->bytes_in_flight())) break;
    co_await c.signal.wait();
    const uint64_t now_sent = c.q->stream_sent(self->sid);
    if (now_sent == sent) break;
    sent = now_sent;
  }
  c.q->stream_take_back(self->sid);
  while (c.q->stream_lent(self->sid) > 0) {
    check_writable(c, self->sid);
    co_await c.signal.wait();
  }
}

void BiStream::finish() {
  auto& c = state_of(handle_ ? handle_->conn : nullptr);
  c.q->stream_finish(handle_->sid);
  if (auto core = c.core.lock()) core->post_service(handle_->conn->state);
}

// ---- connections ----

EndpointId Connection::remote_id() const { return *state_of(handle_).q->peer(); }
std::string Connection::alpn() const { return state_of(handle_).q->alpn(); }
bool Connection::is_relayed() const { return state_of(handle_).q->remote().is_v6(); }

asio::awaitable<BiStream> Connection::open_bi() {
  auto& c = state_of(handle_);
  for (;;) {
    if (c.q->is_closed() || c.removed) throw_closed(c);
    if (auto sid = c.q->open_bidi()) {
      BiStream s(std::make_shared<BiStream::Handle>(handle_, *sid));
      s.sid_ = *sid;
      co_return s;
    }
    co_await c.signal.wait();
  }
}

asio::awaitable<BiStream> Connection::accept_bi() {
  auto& c = state_of(handle_);
  for (;;) {
    if (auto sid = c.q->take_incoming()) {
      BiStream s(std::make_shared<BiStream::Handle>(handle_, *sid));
      s.sid_ = *sid;
      co_return s;
    }
    if (c.q->is_closed() || c.removed) throw_closed(c);
    co_await c.signal.wait();
  }
}

void Connection::close(uint64_t code, const std::string& reason) {
  auto& c = state_of(handle_);
  if (c.removed) return;
  c.q->close(code, reason);
  if (auto core = c.core.lock()) core->service(handle_->state);
}

asio::awaitable<CloseInfo> Connection::closed() {
  auto& c = state_of(handle_);
  auto keep = handle_;
  while (!c.q->is_closed() && !c.removed) co_await c.signal.wait();
  if (c.q->close_info()) co_return *c.q->close_info();
  co_return CloseInfo{CloseInfo::Kind::LocalError, 0, "endpoint closed"};
}

std::optional<CloseInfo> Connection::close_reason() const { return state_of(handle_).q->close_info(); }

}  // namespace qb::p2p
