// A run on a linked browser: one tab of a Chrome, on this computer or another, driven through
// the browser extension over a secure link after the person there allowed it. Each run has its
// own endpoint with a fresh identity, and a thread of its own that runs the endpoint, the link's
// reader, the progress forwarder and the local relay the opening started, if any. The calls
// below block their caller; they must not be made from the run's own thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/webtest/browser_link.hpp"
#include "core/webtest/link_relay.hpp"
#include "core/webtest/secure_link.hpp"

namespace qb::core::webtest {

inline constexpr std::chrono::seconds kReachBrowserLimit{30};
inline constexpr std::chrono::seconds kProgressLimit{5};
inline constexpr std::chrono::seconds kDetachLimit{5};
inline constexpr const char* kRemoteDebugVar = "QUILLBARROW_REMOTE_DEBUG";

class LinkThread;
struct ProgressQueue;

class RemoteRun : public BrowserLink, public std::enable_shared_from_this<RemoteRun> {
 public:
  ~RemoteRun() override;

  const std::string& url() const { return url_; }
  int64_t tab() const { return tab_; }
  // The browser's display name.
  const std::string& name() const { return name_; }
  const std::string& nonce() const { return nonce_; }
  const std::shared_ptr<SecureLink>& link() const { return link_; }
  boost::asio::any_io_executor executor() const;

  // The first reason the run stopped being usable; set once, never changed.
  std::optional<std::string> detach_reason() const;
  void set_detach_reason(std::string reason);

  // The drivers' view: an ended run throws Detached.
  Json remote_test_call(std::string_view action, const Json& args, std::chrono::milliseconds limit) override;
  void remote_detach() override;
  std::optional<std::string> closed_reason() const override { return detach_reason(); }
  void send_link_event(const Json& event) override;

 private:
  friend struct RunOpening;
  friend std::shared_ptr<RemoteRun> start_browser_link_run(std::chrono::nanoseconds allow_wait, std::string_view purpose,
                                                           const std::optional<std::string>& code);
  friend boost::asio::awaitable<Json> remote_test_call_async(std::shared_ptr<RemoteRun> run, std::string action,
                                                             Json args, std::optional<std::chrono::nanoseconds> limit);
  friend void send_progress(const std::shared_ptr<RemoteRun>& run, Json event);
  friend boost::asio::awaitable<void> remote_detach_async(std::shared_ptr<RemoteRun> run);
  RemoteRun() = default;

  std::shared_ptr<LinkThread> thread_;
  std::string url_;
  int64_t tab_ = 0;
  std::string name_;
  std::shared_ptr<SecureLink> link_;
  std::string nonce_;
  std::optional<p2p::Endpoint> endpoint_;
  std::unique_ptr<LocalRelay> relay_;
  mutable std::mutex detach_lock_;
  std::optional<std::string> detach_reason_;
  std::atomic<uint64_t> call_number_{1};
  std::mutex progress_lock_;
  std::shared_ptr<ProgressQueue> progress_;
};

// Opens a run: the code (or QUILLBARROW_BROWSER_CODE), the local relay when the code names one
// on this computer, a fresh endpoint, the link, "hello" and "test_start", which waits up to
// `allow_wait` for the person to click Allow. Prints "Waiting for …" on standard error.
std::shared_ptr<RemoteRun> start_browser_link_run(std::chrono::nanoseconds allow_wait, std::string_view purpose,
                                                  const std::optional<std::string>& code);

// The purpose as one line of at most 200 characters ("Quillbarrow test" when empty).
std::string run_label(std::string_view purpose);
// 32 random bytes, unpadded base64url.
std::string run_nonce();

// One "test_call" on the run. A run with a detach reason fails at once with it; a browser's
// "detached: {code}" report becomes its sentence, and a failure on an ended link "the link to the
// browser dropped", both kept as the run's detach reason.
boost::asio::awaitable<Json> remote_test_call_async(std::shared_ptr<RemoteRun> run, std::string action, Json args,
                                                    std::optional<std::chrono::nanoseconds> limit);
Json remote_test_call(const std::shared_ptr<RemoteRun>& run, std::string_view action, const Json& args,
                      std::optional<std::chrono::nanoseconds> limit = std::nullopt);

// The sentence for a browser's detach code ("tab_closed" → "tab closed (the test tab was closed)").
std::string describe_detach_reason(std::string_view code);

// Queues a progress event for the tab; one forwarder per run sends them in order, 5 s each.
// Never waits, never fails.
void send_progress(const std::shared_ptr<RemoteRun>& run, Json event);

// Ends the run politely: lets queued progress go (5 s at most), sends "detach" unless the run
// already ended, and records "the run was closed". Never fails.
boost::asio::awaitable<void> remote_detach_async(std::shared_ptr<RemoteRun> run);
void remote_detach(const std::shared_ptr<RemoteRun>& run);

}  // namespace qb::core::webtest
