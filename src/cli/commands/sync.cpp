#include "cli/commands/sync.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

#include "cli/commands/output.hpp"
#include "cli/commands/store_and_llm.hpp"
#include "platform/text/unicode.hpp"
#include "sync/devices.hpp"
#include "sync/sync_all.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::cli::commands {

namespace {

namespace asio = boost::asio;

// A name another device chose, safe to print: control characters (terminal escapes among them)
// become U+FFFD.
std::string printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = next_char(text, i);
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) out += "\xEF\xBF\xBD";
    else out.append(text.substr(start, i - start));
  }
  return out;
}

// The name of the device with this id in the list, else the id itself.
std::string device_label(const std::vector<sync::DeviceRow>& rows, const std::string& id) {
  for (const auto& row : rows) {
    if (row.id == id) return printable(row.name);
  }
  return id;
}

asio::awaitable<void> sync_now(sync::SyncEndpoint& endpoint) {
  auto outcomes = co_await sync::sync_all(endpoint);
  if (outcomes.empty()) out("No paired devices. Pair one with `qb sync pair`.\n");
  auto rows = co_await sync::device_rows(endpoint.inner());
  for (const auto& o : outcomes) {
    if (std::holds_alternative<sync::SyncReport>(o.outcome)) {
      outf("✓ {}\n", device_label(rows, o.id));
    } else {
      outf("✗ {}: {}\n", device_label(rows, o.id), printable(std::get<Error>(o.outcome).chain_text()));
    }
  }
}

asio::awaitable<void> sync_listen_command(const std::shared_ptr<sync::SyncEndpoint>& endpoint, uint64_t every) {
  const sync::Inner& inner = endpoint->inner();
  outf("Listening as {} ({}). Ctrl-C to stop.\n", printable(inner.name), inner.id);
  std::fflush(stdout);
  auto periodic = sync::start_periodic_sync(endpoint, std::chrono::seconds(every > 10 ? every : 10));
  asio::signal_set interrupt(co_await asio::this_coro::executor, SIGINT);
  co_await interrupt.async_wait(asio::use_awaitable);
  // The periodic task ends by itself once the endpoint is gone.
  periodic.reset();
}

}  // namespace

bool sync_command_built(const Commands::Sync& args) {
  return std::holds_alternative<SyncCommand::Now>(args.action.value) ||
         std::holds_alternative<SyncCommand::Listen>(args.action.value);
}

asio::awaitable<void> sync_command(const Commands::Sync& args, async::Runtime& runtime) {
  auto store = std::make_shared<sync::SharedStore>(open_store());
  auto endpoint = sync::sync_listen(store, runtime.io().get_executor(), runtime.blocking().get_executor());
  if (auto* listen = std::get_if<SyncCommand::Listen>(&args.action.value)) {
    co_await sync_listen_command(endpoint, listen->every);
  } else {
    co_await sync_now(*endpoint);
  }
  co_await endpoint->shutdown();
}

}  // namespace qb::cli::commands
