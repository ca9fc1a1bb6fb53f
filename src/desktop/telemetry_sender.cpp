/*
 * Sends queued telemetry lines from the outbox in the data folder to an HTTP endpoint, in batches,
 * for as long as the app runs. start_telemetry_sender() spawns a coroutine that runs a pass on the
 * blocking pool, waits, and repeats. Lines leave the outbox only after their batch was accepted or
 * held nothing sendable, so a failed pass loses nothing.
 */
#include "desktop/telemetry_sender.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/data_dir.hpp"
#include "core/telemetry.hpp"
#include "platform/async/blocking.hpp"
#include "platform/json/dump.hpp"

#ifndef QB_TELEMETRY_ENDPOINT
#define QB_TELEMETRY_ENDPOINT ""
#endif

namespace qb::desktop {

namespace {

constexpr std::string_view kAppVersion = "0.1.0";
constexpr std::string_view kStreamId = "wendlemoor-desktop";
constexpr size_t kBatchSize = 50;
constexpr auto kSendLimit = std::chrono::seconds(20);
// Counted from the end of one pass to the start of the next, so passes never overlap.
constexpr auto kPassInterval = std::chrono::seconds(300);
constexpr std::array<std::string_view, 7> kPanels = {"team", "memory", "library", "sessions",
                                                     "schedule", "settings", "knowledge"};

// The parameters are taken by value because the coroutine outlives the function that spawns it;
// references to that caller's locals would dangle.
boost::asio::awaitable<void> telemetry_loop(std::shared_ptr<async::Runtime> runtime, std::string endpoint) {
  HttpClientOptions options;
  options.total_timeout = kSendLimit;
  HttpClient client(options);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto pass = [&] {
      try {
        send_telemetry_pass(core::data_dir(), endpoint, client);
      } catch (const std::exception&) {
        // The data folder is not there: the next pass tries again.
      }
    };
    // File access and the HTTP request block, so they are kept off the I/O threads.
    co_await async::run_blocking(runtime->blocking(), pass);
    timer.expires_after(kPassInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

std::string telemetry_endpoint() { return QB_TELEMETRY_ENDPOINT; }

std::optional<Json> outbox_line_to_hit(std::string_view line, const std::string& install_id) {
  std::optional<Json> hit = try_parse_json(line);
  if (!hit || !hit->is_object()) return std::nullopt;
  auto ep = hit->find("ep");
  if (ep == hit->end() || !ep->is_string()) return std::nullopt;
  // `ep` is JSON text inside a JSON string, so it is parsed, given the version and written back as
  // a string.
  std::optional<Json> properties = try_parse_json(ep->get_ref<const std::string&>());
  if (!properties || !properties->is_object()) return std::nullopt;
  (*properties)["v"] = kAppVersion;
  *ep = dump_json(*properties);
  (*hit)["pf"] = "linux";
  (*hit)["uid"] = install_id;
  return hit;
}

std::optional<std::string> panel_name(std::string_view name) {
  if (std::find(kPanels.begin(), kPanels.end(), name) == kPanels.end()) return std::nullopt;
  return std::string(name);
}

// An unknown panel name is dropped silently, and the answer is null either way.
Json telemetry_panel(const std::string& panel) {
  if (auto name = panel_name(panel)) core::track_event(core::TelemetryEvent::panel_viewed(*name));
  return nullptr;
}

void send_telemetry_pass(const std::filesystem::path& data_dir, const std::string& endpoint,
                         const HttpClient& client) {
  if (endpoint.empty()) return;
  try {
    std::string uid = core::install_id(data_dir);
    for (;;) {
      auto lines = core::read_outbox(data_dir);
      if (lines.empty()) return;
      // Counts lines, not hits: 120 queued lines go as 50, 50 and 20.
      size_t n = std::min(lines.size(), kBatchSize);
      Json hits = Json::array();
      for (size_t i = 0; i < n; ++i)
        if (auto hit = outbox_line_to_hit(lines[i], uid)) hits.push_back(std::move(*hit));
      if (!hits.empty()) {
        Json batch = {{"sid", kStreamId}, {"hits", std::move(hits)}};
        auto response = client.post(endpoint, {{"Content-Type", "application/json"}}, dump_json(batch));
        // Returning before the drain keeps the batch for the next pass.
        if (response.status < 200 || response.status > 299) return;
      }
      // Unusable lines are drained with the rest; otherwise they would be read again in every
      // round and the loop would not end.
      core::drain_outbox(data_dir, n);
    }
  } catch (const std::exception&) {
    // Unreachable or slow endpoint, unreadable outbox: the lines wait for the next pass.
  }
}

void start_telemetry_sender(const std::shared_ptr<async::Runtime>& runtime) {
  std::string endpoint = telemetry_endpoint();
  if (endpoint.empty()) return;  // this build sends nothing
  boost::asio::co_spawn(runtime->io(), telemetry_loop(runtime, endpoint), boost::asio::detached);
}

}  // namespace qb::desktop
