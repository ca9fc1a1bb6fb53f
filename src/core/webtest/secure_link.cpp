/*
 * Matches requests and replies that share one stream. A call registers a slot under a fresh id,
 * writes its frame and sleeps on the slot's timer; a single reader coroutine takes frames off the
 * stream, finds the slot by id and delivers the outcome, which wakes the call. The table of slots
 * and the closed flag are shared between the link and the reader, and the table is touched only
 * under its lock. When the reader stops, it fails the calls still waiting with its reason.
 */
#include "core/webtest/secure_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "p2p/framing.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"

namespace qb::core::webtest {

namespace asio = boost::asio;

namespace {

// An error of the link whose text is known up front (a reply's own failure, the link's end).
std::string reason_of(const std::exception& e) { return chain_text(e); }

// The request id a reply answers: a non-negative integer that fits 64 bits, nothing else.
std::optional<uint64_t> reply_id(const Json& frame) {
  // Events are ruled out first, even if they carry an id. An id of -1, 7.0 or "7" also yields
  // nothing, and the reader then skips the frame.
  if (!frame.is_object() || frame.contains("event")) return std::nullopt;
  auto it = frame.find("id");
  if (it == frame.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return uint64_t(it->get<int64_t>());
  return std::nullopt;
}

// Only a literal true in "ok" means success, and a success without "value" becomes null. Otherwise
// the "error" string is the failure, with a fixed text when it is absent or not a string.
std::variant<Json, std::string> reply_outcome(const Json& frame) {
  auto ok = frame.find("ok");
  if (ok != frame.end() && ok->is_boolean() && ok->get<bool>()) {
    auto value = frame.find("value");
    return value == frame.end() ? Json(nullptr) : *value;
  }
  auto error = frame.find("error");
  if (error != frame.end() && error->is_string()) return error->get<std::string>();
  return std::string("the browser's computer refused the request");
}

void end_link(PendingReplies& pending, std::atomic<bool>& closed, const std::string& reason) {
  std::map<uint64_t, std::shared_ptr<ReplySlot>> waiting;
  {
    std::lock_guard guard(pending.lock);
    // Swapping the table out lets the slots be delivered without holding the lock; calls that
    // later erase their own id find nothing, which is harmless.
    waiting.swap(pending.slots);
  }
  for (auto& [id, slot] : waiting) slot->deliver(reason);
  closed = true;
}

// Owns its stream handle and shares the state by pointer, not the link itself, so it neither keeps
// the link alive nor depends on it.
asio::awaitable<void> link_reader(p2p::BiStream stream, std::shared_ptr<PendingReplies> pending,
                                  std::shared_ptr<std::atomic<bool>> closed) {
  std::string reason;
  for (;;) {
    std::vector<uint8_t> body;
    try {
      std::optional<uint32_t> length = co_await p2p::read_frame_length(stream);
      if (!length) {
        reason = "the browser's computer closed the connection";
        break;
      }
      // Checked before any of the body is read. The stream cannot be picked up again after a
      // skipped body, so this ends the link, whereas a body that is not JSON only costs that one
      // frame.
      if (*length > kLinkFrameLimit) {
        reason = fmt::format("frame too large ({} bytes)", *length);
        break;
      }
      // The body's buffer grows as its bytes arrive, not to the announced length up front.
      body = co_await p2p::read_frame_body(stream, *length);
    } catch (const std::exception& e) {
      reason = "connection lost: " + reason_of(e);
      break;
    }
    Json frame;
    try {
      frame = parse_json_strict(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    } catch (const Error&) {
      continue;  // not one JSON value
    }
    std::optional<uint64_t> id = reply_id(frame);
    if (!id) continue;
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard guard(pending->lock);
      auto it = pending->slots.find(*id);
      // The call has already given up, or this id was answered before; the entry is removed on the
      // first reply, so a repeat finds no slot.
      if (it == pending->slots.end()) continue;
      slot = std::move(it->second);
      pending->slots.erase(it);
    }
    slot->deliver(reply_outcome(frame));
  }
  end_link(*pending, *closed, reason);
}

// Removes a call's pending entry when the call leaves for any reason, being given up included.
struct PendingEntry {
  PendingReplies& pending;
  uint64_t id;
  ~PendingEntry() {
    std::lock_guard guard(pending.lock);
    pending.slots.erase(id);
  }
};

}  // namespace

// The first outcome wins. Cancelling the timer wakes a waiting call; one not yet waiting sees the
// outcome when it tests its loop condition.
void ReplySlot::deliver(std::variant<Json, std::string> value) {
  if (outcome) return;
  outcome = std::move(value);
  wake.cancel();
}

SecureLink::SecureLink(const asio::any_io_executor& ex, p2p::Connection connection, p2p::BiStream stream)
    : connection_(std::move(connection)),
      pending_(std::make_shared<PendingReplies>()),
      closed_(std::make_shared<std::atomic<bool>>(false)),
      send_(std::move(stream)),
      send_lock_(ex, 1) {}

std::shared_ptr<SecureLink> SecureLink::create(const asio::any_io_executor& ex, p2p::Connection connection,
                                               p2p::BiStream stream) {
  auto link = std::make_shared<SecureLink>(ex, connection, stream);
  asio::co_spawn(ex, link_reader(stream, link->pending_, link->closed_), asio::detached);
  return link;
}

asio::awaitable<Json> SecureLink::call(std::string name, Json args, std::optional<std::chrono::nanoseconds> limit) {
  auto ex = co_await asio::this_coro::executor;
  const uint64_t id = next_id_.fetch_add(1);
  auto slot = std::make_shared<ReplySlot>(ex);
  {
    std::lock_guard guard(pending_->lock);
    // Registered before the request is written, so even an immediate reply finds its slot.
    pending_->slots[id] = slot;
  }
  PendingEntry entry{*pending_, id};

  Json request = Json::object();
  request["args"] = std::move(args);
  request["id"] = id;
  request["name"] = std::move(name);
  const std::string body = dump_json(request);
  const uint32_t n = uint32_t(body.size());
  // Big-endian length: a body of 300 bytes is announced as 0, 0, 1, 44.
  const uint8_t length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};

  // The channel holds one message, so sending into it takes the permit and a second caller waits
  // here. Without it, frames of concurrent calls could interleave on the stream.
  co_await send_lock_.async_send(boost::system::error_code{}, asio::use_awaitable);
  // A write error is kept until the permit has been given back; throwing straight away would leave
  // later calls waiting for it.
  std::optional<Error> write_error;
  try {
    co_await send_.write_all(std::span<const uint8_t>(length, 4));
    co_await send_.write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  } catch (const std::exception& e) {
    write_error = Error(reason_of(e));
  }
  send_lock_.try_receive([](boost::system::error_code) {});
  if (write_error) {
    write_error->context("the browser's computer is not reachable");
    throw *write_error;
  }

  // The deadline counts from here; one too far off to be represented means no deadline.
  const auto now = asio::steady_timer::clock_type::now();
  const auto wait = limit.value_or(kLinkCallLimit);
  const auto room = asio::steady_timer::clock_type::time_point::max() - now;
  // Compared with the room left on the clock rather than added first, because now plus a huge
  // limit would overflow.
  const bool bounded = wait < room;
  slot->wake.expires_at(bounded ? now + std::chrono::duration_cast<asio::steady_timer::duration>(wait)
                                : asio::steady_timer::clock_type::time_point::max());
  while (!slot->outcome) {
    boost::system::error_code ec;
    co_await slot->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The outcome is tested before the timeout, so a reply that lands just as the timer expires
    // still counts. A wait cancelled without an outcome goes round again.
    if (slot->outcome) break;
    if (!ec && bounded) throw LinkCallTimedOut();
  }
  if (auto* value = std::get_if<Json>(&*slot->outcome)) co_return std::move(*value);
  throw Error(std::get<std::string>(*slot->outcome));
}

// Either sign is enough: the reader may have stopped while the connection is still open, or the
// connection may have closed before the reader noticed.
bool SecureLink::is_closed() const { return *closed_ || connection_.close_reason().has_value(); }

size_t SecureLink::pending_count() {
  std::lock_guard guard(pending_->lock);
  return pending_->slots.size();
}

void SecureLink::close_connection(const std::string& reason) { connection_.close(0, reason); }

// A failed connect passes through unchanged; only a failure to open the stream gets the added
// context. The reader is started on the executor this coroutine runs on.
asio::awaitable<std::shared_ptr<SecureLink>> connect_link(p2p::Endpoint& endpoint, p2p::EndpointAddr browser) {
  p2p::Connection connection = co_await endpoint.connect(std::move(browser), std::string(kBrowserAlpn));
  p2p::BiStream stream;
  try {
    stream = co_await connection.open_bi();
  } catch (const std::exception& e) {
    Error failure(reason_of(e));
    failure.context("opening the stream");
    throw failure;
  }
  co_return SecureLink::create(co_await asio::this_coro::executor, std::move(connection), std::move(stream));
}

}  // namespace qb::core::webtest
