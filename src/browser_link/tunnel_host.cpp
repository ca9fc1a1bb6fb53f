#include "browser_link/tunnel_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "browser_link/host_relay.hpp"
#include "browser_link/native_message.hpp"
#include "browser_link/ssh_tunnel.hpp"
#include "core/config.hpp"
#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"
#include "platform/text/unicode.hpp"

#ifndef QB_BROWSER_LINK_EXTENSION_ID
#error "QB_BROWSER_LINK_EXTENSION_ID is set by the build"
#endif

namespace qb::browser_link {

namespace asio = boost::asio;

namespace {

constexpr int kStdin = 0;
constexpr int kStdout = 1;
constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr auto kShutdownGrace = std::chrono::milliseconds(200);

// The id inside an origin: every leading "chrome-extension://" and every trailing "/" removed.
std::string_view origin_id(std::string_view origin) {
  while (origin.substr(0, kOriginPrefix.size()) == kOriginPrefix) origin.remove_prefix(kOriginPrefix.size());
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

// The reading thread: every message of standard input onto `inbound`, until the input ends or
// cannot be read; then the queue closes.
void read_stdin(std::shared_ptr<remote::Mailbox<Json>> inbound) {
  for (;;) {
    std::optional<Json> message;
    try {
      message = read_native_message(kStdin);
    } catch (const std::exception&) {
      break;
    }
    if (!message || !inbound->send(std::move(*message))) break;
  }
  inbound->close();
}

// The writing task: standard output's only writer once the host runs.
asio::awaitable<void> write_statuses(std::shared_ptr<StatusQueue> outbound, std::shared_ptr<std::atomic<bool>> cancelled) {
  for (;;) {
    std::optional<Json> message = co_await outbound->recv();
    if (!message || *cancelled) break;
    try {
      write_native_message(kStdout, *message);
    } catch (const std::exception&) {
      break;
    }
  }
  outbound->close();
}

std::string text_of(const Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view browser_link_extension_id() { return QB_BROWSER_LINK_EXTENSION_ID; }

asio::awaitable<void> run_tunnel_host(std::string origin) {
  // Chrome may close its end at any moment: a failed write is an error, not the end of the host.
  ::signal(SIGPIPE, SIG_IGN);
  std::string_view id = origin_id(origin);
  if (id != browser_link_extension_id()) {
    try {
      write_native_message(kStdout, status_message("error", "", "unknown extension"));
    } catch (const std::exception&) {
      // Chrome may have gone already; the refusal below ends the host either way.
    }
    fail("refusing {}: not the Browser Link extension", origin);
  }
  auto ex = co_await asio::this_coro::executor;

  auto inbound = std::make_shared<remote::Mailbox<Json>>();
  try {
    async::ThreadGroup::background().spawn([inbound] { read_stdin(inbound); });
  } catch (const Error& e) {
    fail("couldn't start the thread that reads the extension's messages: {}", e.message());
  }
  auto outbound = std::make_shared<StatusQueue>();
  auto writer_cancelled = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex, write_statuses(outbound, writer_cancelled), asio::detached);

  std::optional<TunnelStop> stop;
  bool relay_held = false;
  std::shared_ptr<void> relay;
  for (;;) {
    std::optional<Json> message = co_await inbound->recv();
    if (!message) break;
    if (!message->is_object()) continue;
    std::string type = text_of(*message, "type");
    if (type == "stop") {
      stop.reset();  // fires the running tunnel's stop
      outbound->send(status_message("off", ""));
    } else if (type == "start") {
      std::string host(trim_white_space(text_of(*message, "host")));
      if (!is_host_name(host)) {
        outbound->send(status_message("error", host, "that isn't a host name or IP address"));
        continue;
      }
      stop.reset();
      if (!relay_held) {
        core::LocalAddr local = *core::parse_local_addr("http://127.0.0.1:3340");
        asio::ip::tcp::endpoint addr(asio::ip::make_address(local.ip), local.port);
        try {
          relay = co_await start_host_relay(addr);
          relay_held = true;
        } catch (const std::exception& e) {
          outbound->send(status_message("error", host, chain_text(e)));
          continue;
        }
      }
      auto control = std::make_shared<TunnelControl>(ex);
      stop.emplace(control);
      asio::co_spawn(control->strand, ssh_tunnel(host, outbound, control), asio::detached);
    }
  }

  stop.reset();
  asio::steady_timer grace(ex, kShutdownGrace);
  boost::system::error_code ignored;
  co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  relay.reset();
  *writer_cancelled = true;
  outbound->close();
  inbound->close();
}

}  // namespace qb::browser_link
