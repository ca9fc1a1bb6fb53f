// The remote browsers this desktop can drive: each attached by a paired device over the session
// protocol under that device's id, with a channel its calls go through; and the calls sent and not
// yet answered. One lock guards both tables, so that a call is selected, sent and recorded, and a
// result or a disconnection matched against the recorded calls, each in one step.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <optional>

#include "platform/async/cross_thread_channel.hpp"
#include "platform/json/json.hpp"
#include "remote/mailbox.hpp"

namespace qb::remote::browsers {

using CallChannel = Mailbox<Json>;

// What a call ends with: the browser's value, or an error text.
struct CallOutcome {
  bool ok = false;
  Json value;
  std::string error;
  static CallOutcome success(Json v) { return {true, std::move(v), {}}; }
  static CallOutcome failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// The one-shot slot a waiting call receives its outcome in.
struct PendingSlot {
  using Channel = async::CrossThreadChannel<void(boost::system::error_code, CallOutcome)>;
  explicit PendingSlot(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
  void complete(CallOutcome outcome) { channel.try_send(boost::system::error_code{}, std::move(outcome)); }
  Channel channel;
};

struct ConnectedBrowser {
  std::string id;
  std::string name;
  Json info;  // {"agent", "features"}
  std::shared_ptr<CallChannel> channel;
  uint64_t attachment = 0;
};

struct PendingCall {
  std::string browser;
  std::shared_ptr<PendingSlot> completion;
};

class BrowserRegistry {
 public:
  struct Attachment {
    uint64_t number = 0;
    std::shared_ptr<CallChannel> calls;  // the receiving side, for the attachment's forwarder
  };

  // Replaces any browser attached under `id` (its channel closes; calls pending for the id stay).
  Attachment attach_browser(const std::string& id, std::string_view name, Json info);
  // Removes the browser only while it is still attachment `number`; its pending calls end with
  // "the browser disconnected".
  void detach_browser(const std::string& id, uint64_t number);
  // {"agent", "features", "id", "name"} per browser, by name in byte order.
  Json list_browsers() const;
  // Completes call `call` when it was sent to `from`; else "no such action waiting".
  void deliver_browser_result(uint64_t call, const std::string& from, CallOutcome outcome);

  std::mutex& lock() const { return m_; }
  // Under lock(): the browsers and the pending calls.
  std::map<std::string, ConnectedBrowser>& browsers() { return browsers_; }
  std::map<uint64_t, PendingCall>& pending() { return pending_; }
  // Attachment numbers and call ids come from this one sequence, starting at 0.
  uint64_t draw() { return counter_.fetch_add(1); }

 private:
  mutable std::mutex m_;
  std::map<std::string, ConnectedBrowser> browsers_;
  std::map<uint64_t, PendingCall> pending_;
  std::atomic<uint64_t> counter_{0};
};

// Picks a browser by id, else by name ignoring ASCII case, else the only one. Under the lock.
// Throws "no connected browser is called `{}`", "several browsers are called `{}`; use its id",
// "no browser is connected. ..." or "{} browsers are connected; say which with `browser` (see
// `list`)".
std::string select_browser(const std::map<std::string, ConnectedBrowser>& browsers,
                           const std::optional<std::string>& wanted);

}  // namespace qb::remote::browsers
