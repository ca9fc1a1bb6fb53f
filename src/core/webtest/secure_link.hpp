// The secure link to one browser tab: one QUIC connection under `quillbarrow/browser/1` with
// one bidirectional stream that this side opens. Both sides send frames of a 4-byte big-endian
// length and one JSON text; this side sends requests {"args","id","name"}, the browser answers
// each with a reply carrying the same id and, in between, sends events that nobody acts on.
// Everything here runs on the one executor of the link's endpoint.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "p2p/endpoint.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace qb::core::webtest {

inline constexpr std::string_view kBrowserAlpn = "quillbarrow/browser/1";
inline constexpr uint32_t kLinkFrameLimit = 16u << 20;
inline constexpr std::chrono::seconds kLinkCallLimit{90};

// A call whose reply did not come within its limit ("the browser's computer did not answer in
// time"), told apart from the failures the other side reports.
class LinkCallTimedOut : public Error {
 public:
  LinkCallTimedOut() : Error("the browser's computer did not answer in time") {}
};

// Where one call's reply lands: a value, or the text of its failure.
struct ReplySlot {
  explicit ReplySlot(const boost::asio::any_io_executor& ex) : wake(ex) {}
  std::optional<std::variant<Json, std::string>> outcome;
  boost::asio::steady_timer wake;  // cancelled when the outcome arrives
  void deliver(std::variant<Json, std::string> value);
};

struct PendingReplies {
  std::mutex lock;
  std::map<uint64_t, std::shared_ptr<ReplySlot>> slots;
};

class SecureLink {
 public:
  // Starts the link's reader on the connection's executor; it runs until the stream ends, fails
  // or announces a frame over 16 MiB, and then fails every waiting call with the reason.
  static std::shared_ptr<SecureLink> create(const boost::asio::any_io_executor& ex, p2p::Connection connection,
                                             p2p::BiStream stream);

  // Writes one request and waits for its reply (90 s when `limit` is absent; the time starts
  // once the request is written). Errors: the reply's "error" text, "the browser's computer
  // refused the request", the reason the link ended, "the browser's computer is not reachable"
  // over a write error, LinkCallTimedOut past the limit. A call given up while
  // it waits leaves no pending entry behind.
  boost::asio::awaitable<Json> call(std::string name, Json args,
                                    std::optional<std::chrono::nanoseconds> limit = std::nullopt);

  // The reader has ended, or the connection already says why it closed.
  bool is_closed() const;

  // Requests not yet answered (for tests and diagnostics).
  size_t pending_count();

  // Closes the connection (the run is over; nothing more goes over it).
  void close_connection(const std::string& reason);

  const p2p::Connection& connection() const { return connection_; }

  SecureLink(const boost::asio::any_io_executor& ex, p2p::Connection connection, p2p::BiStream stream);

 private:
  p2p::Connection connection_;
  std::shared_ptr<PendingReplies> pending_;
  std::shared_ptr<std::atomic<bool>> closed_;
  p2p::BiStream send_;
  // One permit: held from the first byte of a frame's length to the last of its body.
  boost::asio::experimental::channel<void(boost::system::error_code)> send_lock_;
  std::atomic<uint64_t> next_id_{1};
};

// Connects `endpoint` to `browser` under kBrowserAlpn and opens the link's stream ("opening the
// stream" over the transport's error). Writes nothing.
boost::asio::awaitable<std::shared_ptr<SecureLink>> connect_link(p2p::Endpoint& endpoint, p2p::EndpointAddr browser);

}  // namespace qb::core::webtest
