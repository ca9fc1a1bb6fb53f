/*
 * Shows, changes and tests the relay settings, or runs a local relay when no action is given.
 * relay_command picks the handler from the action's type. Showing and checking load the saved
 * configuration, while setting tries the values from the command line first and saves them only
 * afterwards. The local relay blocks the command on its own event loop until it is interrupted.
 */
#include "cli/commands/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <filesystem>
#include <variant>
#include <vector>

#include "cli/commands/output.hpp"
#include "core/config.hpp"
#include "core/webtest/link_relay.hpp"
#include "platform/net/url.hpp"
#include "sync/relay_settings.hpp"

namespace qb::cli::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReopen =
    "Quit and reopen Quillbarrow to use it. Pair phones and browsers again, or set the same relay in the "
    "extension (Relay → Host your own).";

std::string join_urls(const std::vector<std::string>& items) {
  std::string text;
  // The separator goes before each item but the first, so one URL stands alone and an empty list
  // gives "".
  for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return text;
}

void relay_show() {
  core::Config config = core::Config::load();
  const core::SyncConfig& sync = config.sync;
  // Tested before the URL list: with relays off, URLs that are still configured are not listed.
  if (!sync.relay) {
    out("Relays are off: devices only connect over direct addresses.\n");
    return;
  }
  if (sync.relay_urls.empty()) {
    out("No relay (the default): devices connect over direct addresses only. Use your own with `qb relay set "
        "<URL>`.\n");
    return;
  }
  outf("Your own relay: {}\n", join_urls(sync.relay_urls));
  // Tells only whether a token is in effect, never its text, since this output may be copied or
  // logged.
  outf("Token: {}\n", core::relay_token_override(sync) ? "set" : "none");
  if (sync.relay_ca_file) outf("Extra CA: {}\n", sync.relay_ca_file->string());
}

void relay_set(const Commands::Relay&, const RelayCommand::Set& args) {
  std::optional<fs::path> ca_file;
  if (args.ca_file) {
    if (args.ca_file->empty()) throw Error("the CA file path is empty");
    // Made absolute against the current folder, because the saved path is used later by processes
    // started elsewhere: "ca.pem" given in /home/me becomes /home/me/ca.pem.
    ca_file = fs::absolute(*args.ca_file);
  }
  // Stands outside the --no-check test, so skipping the connection does not skip parsing the URL.
  parse_url(args.url);
  std::optional<std::string> token;
  // An empty token counts as no token.
  if (args.token && !args.token->empty()) token = *args.token;
  if (!args.no_check) {
    // The trial uses a configuration built from the arguments alone. An exception from the check
    // leaves the function before the save below, so the earlier settings stay.
    core::SyncConfig sync;
    sync.relay = true;
    sync.relay_urls = {args.url};
    sync.relay_token = token;
    sync.relay_ca_file = ca_file;
    notef("Connecting to {}…\n", args.url);
    with_context("not saved (add --no-check to save it anyway)", [&] { return sync::check_relay(sync); });
  }
  fs::path saved = core::save_relay_settings({args.url}, token, ca_file);
  outf("This computer now uses your relay {} (saved in {}). {}\n", args.url, saved.string(), kReopen);
}

void relay_default() {
  fs::path saved = core::save_relay_settings({}, std::nullopt, std::nullopt);
  outf("Back on the default, no relay: devices connect over direct addresses only (saved in {}). {}\n",
       saved.string(), kReopen);
}

void relay_check() {
  // Tests the saved settings, not values from the command line.
  core::Config config = core::Config::load();
  outf("ok: connected to {}\n", sync::check_relay(config.sync));
}

// The Browser Link relay in the foreground until Ctrl-C, on a runtime of its own.
void serve_local_relay() {
  constexpr std::string_view kUrl = "http://127.0.0.1:3340";
  const core::LocalAddr addr = core::parse_local_addr(kUrl).value_or(core::LocalAddr{});
  boost::asio::io_context io(1);
  std::exception_ptr failure;
  // The coroutine reaches its captures through this lambda object, so the lambda must stay a named
  // local that outlives io.run(); a temporary would be gone before the coroutine first runs.
  auto serve = [&]() -> boost::asio::awaitable<void> {
    boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address(addr.ip), addr.port);
    std::unique_ptr<core::webtest::LocalRelay> relay = co_await core::webtest::start_local_relay(at);
    // A null relay means the address is already served; the coroutine ends normally and io.run()
    // returns with no failure.
    if (!relay) {
      outf("A relay already runs on {}.\n", addr.to_string());
      co_return;
    }
    outf("Relay for Browser Link (\"This computer\") on {}, this computer only. Ctrl-C stops it.\n", kUrl);
    std::fflush(stdout);  // the line is seen while the relay serves, not when it stops
    // While this set exists, SIGINT completes the wait instead of ending the process, so the
    // coroutine returns and its relay is destroyed.
    boost::asio::signal_set interrupt(io, SIGINT);
    co_await interrupt.async_wait(boost::asio::use_awaitable);
  };
  boost::asio::co_spawn(io, serve(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  // The completion handler only stores the exception; it is thrown again here, once the loop has
  // ended, to reach the command's caller.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void relay_command(const Commands::Relay& args) {
  if (!args.action) {
    serve_local_relay();
    return;
  }
  // The last branch takes every action type not named before it, so a new action needs a branch of
  // its own above it.
  std::visit(
      [&](const auto& action) {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, RelayCommand::Show>) relay_show();
        else if constexpr (std::is_same_v<T, RelayCommand::Set>) relay_set(args, action);
        else if constexpr (std::is_same_v<T, RelayCommand::Default>) relay_default();
        else relay_check();
      },
      args.action->value);
}

}  // namespace qb::cli::commands
