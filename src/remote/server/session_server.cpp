#include "remote/server/session_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>

#include "p2p/framing.hpp"
#include "platform/async/async_mutex.hpp"
#include "platform/async/blocking.hpp"
#include "platform/error.hpp"
#include "platform/text/unicode.hpp"
#include "remote/frames.hpp"
#include "remote/server/paired_check.hpp"
#include "remote/server/phone_transcript.hpp"
#include "session/api/chat_log.hpp"
#include "session/api/dispatch.hpp"
#include "session/api/lifecycle_commands.hpp"
#include "session/model/settings.hpp"
#include "session/runtime/input.hpp"

namespace qb::remote::server {

namespace asio = boost::asio;
using session::runtime::SessionManager;

const std::vector<std::string_view> kPhoneCommands = {
    "list",          "history",          "history_search",    "chat_log",        "files",
    "file_view",     "file_version",     "dir_list",          "file_search",     "file_save",
    "file_create",   "file_rename",      "file_delete",       "file_upload",     "send",
    "respond",       "answer",           "interrupt",         "reopen",          "create",
    "create_agent",  "create_worktree",  "create_engine",     "engines",         "agents",
    "pty_screen",    "permissions",      "revoke_trust",      "set_settings",    "ensure",
    "restart",       "rename",           "close",             "set_mode",        "wake_info",
    "microbrowser_replay", "test_runs",  "screenshot",        "browse",          "team",
    "teams",         "schedule",         "projects",          "knowledge",       "usage",
    "memory_settings", "memory_set",     "push_key",          "push_subscribe",  "push_unsubscribe",
    "remote_browser_attach", "remote_browser_result", "remote_browser_ping",
};

namespace {

// Everything the call needs is its own, so it outlives the handler that made it.
asio::awaitable<Json> call_on_pool(BlockingCall body, asio::any_io_executor pool, std::string name, Json args) {
  auto work = [&] { return body(name, args); };
  co_return co_await async::run_blocking(pool, work);
}

}  // namespace

AsyncCall on_blocking_pool(BlockingCall body, asio::any_io_executor pool) {
  return [body = std::move(body), pool = std::move(pool)](std::string name, Json args) {
    return call_on_pool(body, pool, std::move(name), std::move(args));
  };
}

namespace {

// The settings a phone may not change: they name programs and pages of this desktop.
constexpr std::string_view kDesktopOnlyKeys[] = {"claude_path", "app_start", "phone_web_url", "custom_commands",
                                                 "engines"};
constexpr uint64_t kPhoneTranscriptBudget = 4'194'304;

// The sending half of a connection's stream: every writer holds the lock for one whole frame.
struct Outbox {
  explicit Outbox(p2p::BiStream s) : stream(std::move(s)) {}
  p2p::BiStream stream;
  async::AsyncMutex lock;

  // Writes `body` as one frame. A body the peer would refuse is not written: false.
  asio::awaitable<bool> send_body(const std::string& body) {
    if (body.size() > kMaxFrame) co_return false;
    auto guard = co_await lock.lock();
    co_await p2p::write_message(stream, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    co_return true;
  }
  asio::awaitable<bool> send(const Json& frame) { co_return co_await send_body(frame_body(frame)); }
};

// The remote browser a connection attached, with its forwarder's stop flag.
struct BrowserSlot {
  uint64_t number = 0;
  std::shared_ptr<browsers::CallChannel> calls;
  std::shared_ptr<bool> stopped;
};

void stop_forwarder(BrowserSlot& slot) {
  *slot.stopped = true;
  slot.calls->close();
}

Json event_frame(Json event) { return Json{{"event", std::move(event)}}; }
Json resync_marker() { return Json{{"type", "resync"}}; }
Json microbrowser_envelope(Json event) { return Json{{"event", std::move(event)}, {"type", "microbrowser"}}; }

bool is_terminal_output(const session::SessionEvent& event) {
  return std::holds_alternative<session::event::Pty>(event) || std::holds_alternative<session::event::PtyReset>(event);
}

asio::awaitable<void> forward_session_events(SessionEvents::Receiver events, std::shared_ptr<Outbox> out) {
  try {
    for (;;) {
      auto item = co_await events.recv();
      if (std::holds_alternative<Closed>(item)) co_return;
      Json frame;
      if (auto* event = std::get_if<session::SessionEvent>(&item)) {
        if (is_terminal_output(*event)) continue;
        frame = event_frame(session::serialize_session_event(*event));
      } else {
        frame = event_frame(resync_marker());
      }
      co_await out->send(frame);
    }
  } catch (const std::exception&) {
    // A failed write ends this forwarder; the request loop meets the broken stream itself.
  }
}

asio::awaitable<void> forward_microbrowser_events(Broadcast<Json>::Receiver events, std::shared_ptr<Outbox> out) {
  try {
    for (;;) {
      auto item = co_await events.recv();
      if (std::holds_alternative<Closed>(item)) co_return;
      Json inner = std::holds_alternative<Json>(item) ? std::get<Json>(std::move(item)) : resync_marker();
      const Json frame = event_frame(microbrowser_envelope(std::move(inner)));
      co_await out->send(frame);
    }
  } catch (const std::exception&) {
    // As for the session events: the request loop meets the broken stream itself.
  }
}

asio::awaitable<void> forward_browser_calls(std::shared_ptr<browsers::CallChannel> calls, std::shared_ptr<bool> stopped,
                                            std::shared_ptr<Outbox> out) {
  try {
    for (;;) {
      auto message = co_await calls->recv();
      if (!message || *stopped) break;
      // The stop is looked at again once the lock is held, and a frame begun is finished.
      auto guard = co_await out->lock.lock();
      if (*stopped) break;
      const std::string body = frame_body(event_frame(std::move(*message)));
      co_await p2p::write_message(out->stream, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    }
  } catch (const std::exception&) {
    // The stream is broken: the channel is closed below.
  }
  // Later calls to this browser now fail at once.
  calls->close();
}

const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The relay's three requests; nothing for every other name.
std::optional<Json> relay_browser_request(const SessionServer& server, const RemoteRequest& request,
                                          const std::string& device, const std::shared_ptr<Outbox>& out,
                                          std::optional<BrowserSlot>& slot) {
  const std::string& name = request.name;
  if (name != "remote_browser_attach" && name != "remote_browser_result" && name != "remote_browser_ping")
    return std::nullopt;
  if (!server.browsers) fail("this Mac doesn't drive remote browsers");
  auto& registry = *server.browsers;
  const Json& args = request.args;
  if (name == "remote_browser_ping") return Json::object();
  if (name == "remote_browser_result") {
    const Json* call = member(args, "call");
    if (!call || !call->is_number_unsigned()) fail("missing `call`");
    browsers::CallOutcome outcome;
    const Json* ok = member(args, "ok");
    if (ok && ok->is_boolean() && ok->get<bool>()) {
      const Json* value = member(args, "value");
      outcome = browsers::CallOutcome::success(value ? *value : Json());
    } else {
      const Json* error = member(args, "error");
      outcome = browsers::CallOutcome::failure(error && error->is_string() ? error->get<std::string>()
                                                                           : "the browser couldn't do that");
    }
    registry.deliver_browser_result(call->get<uint64_t>(), device, std::move(outcome));
    return Json::object();
  }
  if (slot) {
    stop_forwarder(*slot);
    registry.detach_browser(device, slot->number);
    slot.reset();
  }
  std::string browser_name = "Browser";
  if (const Json* n = member(args, "name"); n && n->is_string()) {
    std::string_view trimmed = trim_white_space(n->get_ref<const std::string&>());
    if (!trimmed.empty()) browser_name = std::string(trimmed);
  }
  const Json* agent = member(args, "agent");
  const Json* features = member(args, "features");
  Json info{{"agent", agent && agent->is_string() ? *agent : Json("")},
            {"features", features && features->is_array() ? *features : Json::array()}};
  auto attached = registry.attach_browser(device, browser_name, std::move(info));
  BrowserSlot fresh{attached.number, attached.calls, std::make_shared<bool>(false)};
  asio::co_spawn(server.sync_context->io, forward_browser_calls(fresh.calls, fresh.stopped, out), asio::detached);
  slot = std::move(fresh);
  return Json{{"id", device}};
}

// `name` and `args` of the request's args, for the schedule and projects functions.
std::pair<std::string, Json> operation_of(const Json& args) {
  std::string name;
  Json inner;
  if (const Json* n = member(args, "name"); n && n->is_string()) name = n->get<std::string>();
  if (const Json* a = member(args, "args")) inner = *a;
  return {std::move(name), std::move(inner)};
}

std::vector<std::string> endpoint_addrs(const SessionServer& server) {
  std::vector<std::string> addrs;
  if (!server.local_endpoint) return addrs;
  for (const auto& ip : server.local_endpoint->addr().ip_addrs) addrs.push_back(p2p::socket_addr_text(ip));
  return addrs;
}

// One allowed request's outcome (throws its error).
asio::awaitable<Json> route_request(const SessionServer& server, const std::string& device, const std::string& name,
                                    const Json& args) {
  if (name.starts_with("push_")) co_return push::handle_push_command(server.push_state.get(), device, name, args);
  if (name == "team" || name == "teams") {
    if (!server.team_calls) fail("teams are off on this desktop");
    co_return co_await server.team_calls(name, args);
  }
  if (name == "knowledge" || name == "usage" || name == "memory_settings" || name == "memory_set") {
    if (!server.memory_calls) fail("learning memory is off on this desktop");
    auto call = [&] { return server.memory_calls(name, args); };
    co_return co_await async::run_blocking(server.blocking, call);
  }
  if (name == "browse" || name == "test_runs" || name == "screenshot") {
    if (!server.microbrowser || !server.microbrowser->calls) fail("the microbrowser is off on this desktop");
    co_return co_await server.microbrowser->calls(name, args);
  }
  if (name == "microbrowser_replay") {
    if (!server.microbrowser || !server.microbrowser->hub) fail("the microbrowser is off on this desktop");
    co_return Json{{"events", Json(server.microbrowser->hub->snapshot())}};
  }
  if (name == "schedule") {
    if (!server.schedule_calls) fail("scheduled sessions are off on this desktop");
    auto [op, op_args] = operation_of(args);
    co_return co_await server.schedule_calls(std::move(op), std::move(op_args));
  }
  if (name == "projects") {
    if (!server.project_calls) fail("projects are off on this desktop");
    auto [op, op_args] = operation_of(args);
    co_return co_await server.project_calls(std::move(op), std::move(op_args));
  }
  const std::vector<std::string> addrs = name == "wake_info" ? endpoint_addrs(server) : std::vector<std::string>{};
  SessionManager handles = server.session_handles;
  auto call = [&] { return run_blocking_request(handles, name, args, addrs); };
  co_return co_await async::run_blocking(server.blocking, call);
}

bool phone_may_call(const std::string& name) {
  return std::find(kPhoneCommands.begin(), kPhoneCommands.end(), name) != kPhoneCommands.end();
}

// The request loop: ends normally when the peer finishes its stream.
asio::awaitable<void> serve_requests(const SessionServer& server, const std::string& device, p2p::Connection& conn,
                                     p2p::BiStream& in, const std::shared_ptr<Outbox>& out,
                                     std::optional<BrowserSlot>& slot) {
  for (;;) {
    std::optional<Json> frame = co_await read_frame(in);
    if (!frame) co_return;
    RemoteRequest request = RemoteRequest::from_json(*frame);
    if (!co_await peer_is_paired(*server.sync_context, device)) {
      conn.close(2, "revoked");
      fail("device {} was revoked", device);
    }
    Json reply;
    try {
      std::optional<Json> value = relay_browser_request(server, request, device, out, slot);
      if (!value) {
        if (!phone_may_call(request.name)) fail("`{}` is not available from a phone", request.name);
        value = co_await route_request(server, device, request.name, request.args);
      }
      reply = reply_ok(request.id, std::move(*value));
    } catch (const std::exception& e) {
      reply = reply_error(request.id, chain_text(e));
    }
    std::string body = frame_body(reply);
    if (body.size() > kMaxFrame) body = frame_body(reply_error(request.id, fmt::format("frame too large ({} bytes)", body.size())));
    co_await out->send_body(body);
  }
}

}  // namespace

Json run_blocking_request(const SessionManager& handles, const std::string& name, const Json& args,
                          const std::vector<std::string>& addrs) {
  namespace api = session::api;
  if (name == "set_mode") {
    const Json* given = member(args, "mode");
    session::Mode mode;
    try {
      mode = json_enum<session::Mode>(given ? *given : Json());
    } catch (const std::exception& e) {
      fail("bad `mode`: {}", chain_text(e));
    }
    session::model::Settings settings = api::settings_snapshot(handles);
    settings.mode = mode;
    api::apply_settings(handles, settings);
    Json sessions = Json::array();
    for (const auto& info : session::runtime::list_sessions(handles)) sessions.push_back(session::serialize_session_info(info));
    return Json{{"sessions", std::move(sessions)},
                {"settings", session::model::settings_to_value(api::settings_snapshot(handles))}};
  }
  if (name == "chat_log") {
    std::string id;
    if (const Json* given = member(args, "id"); given && given->is_string()) id = given->get<std::string>();
    auto tail = api::session_transcript_by_id(handles, id, kPhoneTranscriptBudget);
    Json items = Json::array();
    for (const auto& item : tail.items) items.push_back(session::serialize_chat_item(item));
    Json log{{"items", std::move(items)}, {"truncated", tail.truncated}};
    trim_for_phone(log);
    return log;
  }
  if (name == "set_settings") {
    const Json* given = member(args, "settings");
    if (!given || !given->is_object()) fail("missing `settings`");
    const Json current = session::model::settings_to_value(api::settings_snapshot(handles));
    Json changed = args;
    for (std::string_view key : kDesktopOnlyKeys) {
      auto it = current.find(key);
      changed["settings"][std::string(key)] = it == current.end() ? Json() : *it;
    }
    return api::handle_session_command(handles, "set_settings", changed);
  }
  if (name == "wake_info") {
    Json value = api::handle_session_command(handles, "wake_info", args);
    value["addrs"] = addrs;
    return value;
  }
  return api::handle_session_command(handles, name, args);
}

asio::awaitable<void> accept_session(std::shared_ptr<const SessionServer> server, p2p::Connection conn) {
  const std::string device = conn.remote_id().to_string();
  if (!co_await peer_is_paired(*server->sync_context, device)) {
    conn.close(2, "not paired");
    fail("refused session connection from unpaired device {}", device);
  }
  p2p::BiStream stream = co_await conn.accept_bi();
  auto out = std::make_shared<Outbox>(stream);
  auto ex = co_await asio::this_coro::executor;

  std::vector<std::function<void()>> stops;
  SessionEvents::Receiver session_events = server->session_events.subscribe();
  stops.push_back([session_events] { session_events.stop(); });
  asio::co_spawn(ex, forward_session_events(session_events, out), asio::detached);
  if (server->microbrowser && server->microbrowser->hub) {
    auto events = server->microbrowser->hub->subscribe();
    stops.push_back([events] { events.stop(); });
    asio::co_spawn(ex, forward_microbrowser_events(events, out), asio::detached);
  }

  std::optional<BrowserSlot> slot;
  std::exception_ptr failure;
  try {
    co_await serve_requests(*server, device, conn, stream, out, slot);
  } catch (...) {
    failure = std::current_exception();
  }
  if (slot && server->browsers) {
    stop_forwarder(*slot);
    server->browsers->detach_browser(device, slot->number);
  }
  for (auto& stop : stops) stop();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qb::remote::server
