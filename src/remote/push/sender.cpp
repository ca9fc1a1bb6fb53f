/*
 * Turns notify events into encrypted web push requests. run_push_sender waits on the event channel
 * and hands a suitable event to push_notify, which builds the payload once and walks a copy of the
 * subscriptions, checking the pairing before it sends. send_push does the blocking part on the
 * pool: fresh encryption keys, a signed token and the POST. The status comes back to push_notify,
 * which drops subscriptions the service no longer knows.
 */
#include "remote/push/sender.hpp"

#include <openssl/crypto.h>

#include <chrono>

#include "platform/async/blocking.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "remote/paired_check.hpp"
#include "remote/push/message.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#ifndef QB_VAPID_SUBJECT
#error "QB_VAPID_SUBJECT is set by the build"
#endif

namespace qb::remote::push {

namespace {

// Drops the last `n` bytes of `text`, and more up to a character's start.
void cut_back(std::string& text, size_t n) {
  // `n` is above zero here, so text[keep] is a real byte. For "aé" (61 C3 A9) and n = 1, keep
  // starts at 2, finds the continuation byte A9, steps back to C3 and leaves "a".
  size_t keep = text.size() > n ? text.size() - n : 0;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
}

std::string payload_text(const session::event::Notify& note) {
  return dump_json(Json{{"body", note.body}, {"id", note.id}, {"reason", note.reason}, {"title", note.title}});
}

}  // namespace

std::string_view vapid_subject() { return QB_VAPID_SUBJECT; }

std::string push_payload(const session::event::Notify& note) {
  session::event::Notify cut = note;
  std::string text = payload_text(cut);
  for (std::string* field : {&cut.title, &cut.body}) {
    // The overshoot is measured on the JSON but cut from the raw field, where escaping can only
    // make the cut count for more. With 10 bytes too many and a 4-byte title, the title is
    // emptied, the text is measured again and the body gives up the rest. An empty field ends the
    // loop; id and reason are kept whole.
    while (text.size() > kMaxPayload && !field->empty()) {
      cut_back(*field, text.size() - kMaxPayload);
      text = payload_text(cut);
    }
  }
  return text;
}

int send_push(const PushState& state, const PushTarget& target, std::string_view payload, int64_t now) {
  // The key pair and the salt are made anew for each message, since the content encryption key is
  // derived from them and must not repeat.
  P256Key ephemeral = P256Key::generate();
  std::string salt(16, '\0');
  random_bytes(salt.data(), salt.size());
  const std::string body = encrypt_aes128gcm(payload, target.p256dh, target.auth, ephemeral, salt);
  // The token's time and the TTL header come from the same validity: with now = 1000000 and the
  // default 3600, vapid_jwt gets 1003600.
  const std::string jwt =
      vapid_jwt(state.key(), endpoint_origin(target.endpoint), vapid_subject(), now + target.validity.count());
  const HttpHeaders headers{
      {"TTL", std::to_string(target.validity.count())},
      {"Content-Encoding", "aes128gcm"},
      {"Content-Type", "application/octet-stream"},
      {"Authorization", "vapid t=" + jwt + ", k=" + state.public_key()},
      {"Urgency", "high"},
  };
  return state.client().post(target.endpoint, headers, body).status;
}

boost::asio::awaitable<void> push_notify(PushState& state, const PairedCheck& is_paired,
                                         const session::event::Notify& note, boost::asio::any_io_executor pool) {
  if (note.at_mac) co_return;
  const std::string payload = push_payload(note);
  // Iterates over a copy, so m_ is not held across the awaits below and the map may change during
  // the pass.
  for (const auto& [device, sub] : state.snapshot()) {
    std::optional<bool> paired;
    try {
      paired = co_await is_paired(device);
    } catch (const std::exception&) {
      // The device list cannot be read: nothing goes to this device, and it keeps its entry.
    }
    if (!paired) continue;
    if (!*paired) {
      try {
        state.unsubscribe(device);
      } catch (const std::exception&) {
        // The entry is gone from the map; the file catches up at the next change.
      }
      continue;
    }
    const Json& subscription = sub;  // a structured binding cannot be captured by every compiler we build with
    auto send = [&]() -> int {
      try {
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        return send_push(state, parse_subscription(subscription), payload, now);
      } catch (const std::exception&) {
        // 0 is no HTTP status, so the check for 404 and 410 below leaves the subscription alone.
        return 0;  // not built, not sent or timed out: skipped for this event
      }
    };
    const int status = co_await async::run_blocking(pool, send);
    if (status == 404 || status == 410) state.expire(device, sub);
  }
}

boost::asio::awaitable<void> run_push_sender(std::shared_ptr<PushState> state, std::shared_ptr<sync::Inner> sync,
                                             Broadcast<session::SessionEvent>::Receiver events,
                                             boost::asio::any_io_executor pool) {
  // The lambda is a coroutine, and its captures live in the closure and not in the coroutine's
  // frame. is_paired must therefore outlive each awaited check, which it does as a local of this
  // loop's frame.
  PairedCheck is_paired = [sync](const std::string& device) -> boost::asio::awaitable<bool> {
    co_return co_await peer_is_paired(*sync, device);
  };
  for (;;) {
    auto item = co_await events.recv();
    if (std::holds_alternative<Closed>(item)) co_return;
    auto* event = std::get_if<session::SessionEvent>(&item);
    if (!event) continue;  // lagged: the lost events stay unpushed
    auto* note = std::get_if<session::event::Notify>(event);
    if (!note || note->at_mac) continue;
    co_await push_notify(*state, is_paired, *note, pool);
  }
}

void start_push_sender(std::shared_ptr<PushState> state, std::shared_ptr<sync::Inner> sync,
                       Broadcast<session::SessionEvent>::Receiver events, boost::asio::any_io_executor pool) {
  // Copied out first: the argument list below moves `sync`, and the order in which arguments are
  // evaluated is not fixed.
  auto io = sync->io;
  boost::asio::co_spawn(io, run_push_sender(std::move(state), std::move(sync), std::move(events), pool),
                        boost::asio::detached);
}

}  // namespace qb::remote::push
