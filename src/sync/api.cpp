/*
 * Maps the sync command names to the functions that do the work and shapes their results as JSON
 * objects. call_sync_api picks a coroutine by name; that one reads its arguments, awaits the
 * operation and builds its answer, while errors pass through to the caller.
 */
#include "sync/api.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/json/arguments.hpp"
#include "platform/text/unicode.hpp"
#include "sync/devices.hpp"
#include "sync/invite.hpp"
#include "sync/pairing.hpp"
#include "sync/report.hpp"
#include "sync/sync_all.hpp"

namespace qb::sync {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// A required argument is a string, blank or not; a value of another kind counts as absent.
constexpr ArgumentRules kSyncArguments{.missing = "missing argument {key}"};

Arguments sync_args(const json& args) { return Arguments(args, kSyncArguments); }

asio::awaitable<json> status(SyncEndpoint& endpoint) {
  Inner& inner = endpoint.inner();
  json devices = json::array();
  auto rows = co_await device_rows(inner);
  for (const auto& row : rows) devices.push_back(to_json(row));
  json out = json::object();
  out["id"] = inner.id;
  out["name"] = inner.name;
  out["devices"] = std::move(devices);
  co_return out;
}

asio::awaitable<json> invite(SyncEndpoint& endpoint, const json& args) {
  Invite invite = co_await issue_invite(endpoint);
  json out = json::object();
  out["code"] = encode_invite(invite);
  // A missing or blank "web" leaves out "link", and the QR code then carries the invite itself
  // instead of a web link.
  auto web = sync_args(args).optional_text("web");
  if (web && !trim_white_space(*web).empty()) {
    out["link"] = pairing_link(invite, *web);
    out["svg"] = pairing_link_qr_svg(invite, *web);
  } else {
    out["svg"] = pairing_qr_svg(invite);
  }
  co_return out;
}

asio::awaitable<json> join(SyncEndpoint& endpoint, const json& args) {
  const Invite invite = decode_invite(sync_args(args).text("code"));
  SyncReport report = co_await join_with_invite(endpoint, invite);
  json out = json::object();
  out["report"] = to_json(report);
  co_return out;
}

asio::awaitable<json> revoke(SyncEndpoint& endpoint, const json& args) {
  // A copy of its own, as the id is needed again for the answer once the revocation has finished.
  std::string id = sync_args(args).text("id");
  co_await revoke_paired_device(endpoint.inner(), id);
  json out = json::object();
  out["revoked"] = id;
  co_return out;
}

asio::awaitable<json> now(SyncEndpoint& endpoint) {
  auto outcomes = co_await sync_all(endpoint);
  json out = json::object();
  out["results"] = sync_results_json(outcomes);
  co_return out;
}

}  // namespace

// Name and arguments are taken by value so that they live in the coroutine's frame: the functions
// called here hold a reference to args across their waits. The endpoint is only referenced and
// must outlive the call.
asio::awaitable<json> call_sync_api(std::string name, SyncEndpoint& endpoint, json args) {
  if (name == "sync_status") co_return co_await status(endpoint);
  if (name == "sync_invite") co_return co_await invite(endpoint, args);
  if (name == "sync_join") co_return co_await join(endpoint, args);
  if (name == "sync_revoke") co_return co_await revoke(endpoint, args);
  if (name == "sync_now") co_return co_await now(endpoint);
  // As this is a coroutine, the error reaches the caller when the result is awaited, not at the
  // call.
  throw Error(fmt::format("unknown command {}", name));
}

}  // namespace qb::sync
