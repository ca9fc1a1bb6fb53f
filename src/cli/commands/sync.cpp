#include "cli/commands/sync.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

#include <boost/asio/steady_timer.hpp>

#include "cli/commands/output.hpp"
#include "cli/commands/store_and_llm.hpp"
#include "platform/text/printable.hpp"
#include "platform/text/unicode.hpp"
#include "platform/time.hpp"
#include "sync/devices.hpp"
#include "sync/invite.hpp"
#include "sync/pairing.hpp"
#include "sync/sync_all.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::cli::commands {

namespace {

namespace asio = boost::asio;

// The name of the device with this id in the list, else the id itself.
std::string device_label(const std::vector<sync::DeviceRow>& rows, const std::string& id) {
  for (const auto& row : rows) {
    if (row.id == id) return printable(row.name);
  }
  return id;
}

// Prints a line per device; false when any failed.
asio::awaitable<bool> sync_now(sync::SyncEndpoint& endpoint) {
  auto outcomes = co_await sync::sync_all(endpoint);
  if (outcomes.empty()) out("No paired devices. Pair one with `qb sync pair`.\n");
  auto rows = co_await sync::device_rows(endpoint.inner());
  bool all_synced = true;
  for (const auto& o : outcomes) {
    if (std::holds_alternative<sync::SyncReport>(o.outcome)) {
      outf("✓ {}\n", device_label(rows, o.id));
    } else {
      outf("✗ {}: {}\n", device_label(rows, o.id), printable(std::get<Error>(o.outcome).chain_text()));
      all_synced = false;
    }
  }
  co_return all_synced;
}

// `text` padded with blanks to `width` characters (Unicode scalar values, not bytes).
std::string padded(std::string_view text, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) next_char(text, i);
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace

std::string format_local_time(std::string_view text) {
  // Only date-and-time texts; a bare number of seconds is not one.
  if (text.size() < 10 || text[4] != '-') return std::string(text);
  auto t = parse_time(text);
  if (!t) return std::string(text);
  return local_time_text(*t, {.between = " "}, TimeDigits::minutes);
}

std::string device_line(const sync::DeviceRow& row) {
  std::string status;
  if (row.revoked_at) status = "revoked " + format_local_time(*row.revoked_at);
  else if (row.this_device) status = "this device";
  else if (!row.last_sync_at) status = "never synced";
  else status = "synced " + format_local_time(*row.last_sync_at);
  std::string line = padded(printable(row.name), 20) + " " + padded(status, 24) + " " + row.id + "\n";
  if (row.last_error && !row.revoked_at) line += padded("", 20) + " last error: " + printable(*row.last_error) + "\n";
  return line;
}

namespace {

asio::awaitable<void> sync_devices(sync::Inner& inner) {
  auto rows = co_await sync::device_rows(inner);
  for (const auto& row : rows) out(device_line(row));
}

asio::awaitable<void> sync_revoke(sync::Inner& inner, const std::string& id) {
  co_await sync::revoke_paired_device(inner, id);
  out("Revoked. Your other devices will learn of it when they next sync.\n");
}

asio::awaitable<void> sync_join(sync::SyncEndpoint& endpoint, const std::string& code) {
  sync::Invite invite = sync::decode_invite(code);
  sync::SyncReport report = co_await sync::join_with_invite(endpoint, invite);
  outf("✓ Paired and synced ({} rows updated, {} removed).\n", report.stats.upserted, report.stats.deleted);
}

// Waits until a device that was not in the list at the start has synced: the device that just
// paired. One that was listed before (pairing again) is recognised by its claim of our token.
asio::awaitable<void> wait_for_joined_device(sync::SyncEndpoint& endpoint, const std::string& token) {
  sync::Inner& inner = endpoint.inner();
  std::vector<std::string> known;
  std::map<std::string, std::optional<std::string>> synced_before;
  auto first = co_await sync::device_rows(inner);
  for (const auto& row : first) {
    known.push_back(row.id);
    synced_before[row.id] = row.last_sync_at;
  }
  const auto deadline = std::chrono::steady_clock::now() + sync::kTokenLife;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(500));
    co_await timer.async_wait(asio::use_awaitable);
    auto claimant = inner.pending.claimant(token);
    auto rows = co_await sync::device_rows(inner);
    for (const auto& row : rows) {
      if (row.this_device || !row.last_sync_at) continue;
      const bool is_new = std::find(known.begin(), known.end(), row.id) == known.end();
      const bool paired_again = claimant == row.id && synced_before[row.id] != row.last_sync_at;
      if (!is_new && !paired_again) continue;
      outf("✓ Paired with {} and synced.\n", printable(row.name));
      co_return;
    }
    if (std::chrono::steady_clock::now() > deadline) throw Error("the pairing code expired");
  }
}

asio::awaitable<void> sync_pair(sync::SyncEndpoint& endpoint) {
  sync::Invite invite = co_await sync::issue_invite(endpoint);
  std::string qr = sync::pairing_qr(invite);
  outf("{}\n", qr);
  out("Scan this in the Quillbarrow app on your other device, or run there:\n\n");
  outf("  qb sync join {}\n\n", sync::encode_invite(invite));
  out("Waiting for it to join (the code works once, for 10 minutes)…\n");
  std::fflush(stdout);
  co_await wait_for_joined_device(endpoint, invite.token);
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


asio::awaitable<void> sync_command(const Commands::Sync& args, async::Runtime& runtime) {
  auto store = std::make_shared<sync::SharedStore>(open_store());
  auto endpoint = sync::sync_listen(store, runtime.io().get_executor(), runtime.blocking().get_executor());
  const auto& action = args.action.value;
  if (auto* listen = std::get_if<SyncCommand::Listen>(&action)) {
    co_await sync_listen_command(endpoint, listen->every);
  } else if (std::holds_alternative<SyncCommand::Pair>(action)) {
    co_await sync_pair(*endpoint);
  } else if (auto* join = std::get_if<SyncCommand::Join>(&action)) {
    co_await sync_join(*endpoint, join->code);
  } else if (std::holds_alternative<SyncCommand::Devices>(action)) {
    co_await sync_devices(endpoint->inner());
  } else if (auto* revoke = std::get_if<SyncCommand::Revoke>(&action)) {
    co_await sync_revoke(endpoint->inner(), revoke->id);
  } else if (!co_await sync_now(*endpoint)) {
    co_await endpoint->shutdown();
    throw ReportedFailure();
  }
  co_await endpoint->shutdown();
}

}  // namespace qb::cli::commands
