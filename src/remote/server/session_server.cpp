/*
 * Serves one phone connection: checks that the device is paired, then answers its requests one at
 * a time while detached forwarders send events over the same stream. accept_session sets this up
 * and tears it down; serve_requests looks a name up in kPhoneRoutes and turns the handler's result
 * or error into a reply. The writers share one Outbox, whose lock keeps their frames from mixing.
 * Session requests go to a thread pool, where run_blocking_request picks a handler of its own or
 * passes them to the session API.
 */
#include "remote/server/session_server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "p2p/framing.hpp"
#include "platform/async/async_mutex.hpp"
#include "platform/async/blocking.hpp"
#include "platform/error.hpp"
#include "platform/json/arguments.hpp"
#include "platform/named_table.hpp"
#include "platform/text/unicode.hpp"
#include "remote/frames.hpp"
#include "remote/paired_check.hpp"
#include "remote/server/phone_transcript.hpp"
#include "session/api/chat_log.hpp"
#include "session/api/dispatch.hpp"
#include "session/api/lifecycle_commands.hpp"
#include "session/model/settings.hpp"
#include "session/runtime/input.hpp"

namespace qb::remote::server {

namespace asio = boost::asio;
using session::live::SessionManager;

namespace {

// Everything the call needs is its own, so it outlives the handler that made it.
asio::awaitable<Json> call_on_pool(BlockingCall body, asio::any_io_executor pool, std::string name, Json args) {
  // Captures by reference the parameters of this coroutine, whose frame stays alive while it
  // awaits the pool.
  auto work = [&] { return body(name, args); };
  co_return co_await async::run_blocking(pool, work);
}

}  // namespace

// The returned function copies `body` and `pool` into each call, so one AsyncCall can serve
// several requests at once and may be destroyed while they run.
AsyncCall on_blocking_pool(BlockingCall body, asio::any_io_executor pool) {
  return [body = std::move(body), pool = std::move(pool)](std::string name, Json args) {
    return call_on_pool(body, pool, std::move(name), std::move(args));
  };
}

namespace {

// The settings a phone may not change: they name programs and pages of this desktop.
constexpr std::string_view kDesktopOnlyKeys[] = {"claude_path", "app_start", "phone_web_url", "custom_commands",
                                                 "engines"};
// The limit chat_log hands to the session API when it reads a transcript; trim_for_phone then cuts
// further by items and tool output.
constexpr uint64_t kPhoneTranscriptBudget = 4'194'304;

// The sending half of a connection's stream: every writer holds the lock for one whole frame.
struct Outbox {
  // Held by shared_ptr in the request loop and in each forwarder, so the stream object lives until
  // the last of them has ended.
  explicit Outbox(p2p::BiStream s) : stream(std::move(s)) {}
  p2p::BiStream stream;
  async::AsyncMutex lock;

  // Writes `body` as one frame. A body the peer would refuse is not written: false.
  asio::awaitable<bool> send_body(const std::string& body) {
    // Checked before the lock is taken, so an oversized body costs the other writers nothing. The
    // event forwarders ignore the false and drop that event; serve_requests makes sure that a
    // reply fits beforehand.
    if (body.size() > kMaxFrame) co_return false;
    auto guard = co_await lock.lock();
    co_await p2p::write_message(stream, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    co_return true;
  }
  asio::awaitable<bool> send(const Json& frame) { co_return co_await send_body(frame_body(frame)); }
};

// The remote browser a connection attached, with its forwarder's stop flag.
struct BrowserSlot {
  // `number` names this one attachment in the registry, so a detach is aimed at it and not merely
  // at the device. `stopped` is shared with the forwarder, which may outlive the slot.
  uint64_t number = 0;
  std::shared_ptr<browsers::CallChannel> calls;
  std::shared_ptr<bool> stopped;
};

// The flag is set before the channel is closed, so a forwarder that wakes up with a message
// already in hand sees the stop and does not write it.
void stop_forwarder(BrowserSlot& slot) {
  *slot.stopped = true;
  slot.calls->close();
}

Json event_frame(Json event) { return Json{{"event", std::move(event)}}; }
Json resync_marker() { return Json{{"type", "resync"}}; }
// With event_frame around it, the phone gets {"event": {"event": ..., "type": "microbrowser"}},
// which keeps these events apart from the session's own.
Json microbrowser_envelope(Json event) { return Json{{"event", std::move(event)}, {"type", "microbrowser"}}; }

bool is_terminal_output(const session::SessionEvent& event) {
  return std::holds_alternative<session::event::Pty>(event) || std::holds_alternative<session::event::PtyReset>(event);
}

// Ends when the channel is closed, which accept_session brings about through the receiver's stop,
// or when a write throws. It runs detached, so the exception is caught here and not passed on.
asio::awaitable<void> forward_session_events(SessionEvents::Receiver events, std::shared_ptr<Outbox> out) {
  try {
    for (;;) {
      auto item = co_await events.recv();
      if (std::holds_alternative<Closed>(item)) co_return;
      Json frame;
      if (auto* event = std::get_if<session::SessionEvent>(&item)) {
        // Terminal output is left out of the live events, so it takes no room on the stream and
        // its flow cannot delay replies.
        if (is_terminal_output(*event)) continue;
        frame = event_frame(session::serialize_session_event(*event));
      } else {
        // The item is neither an event nor the end: events were lost to lag. The phone gets
        // {"event": {"type": "resync"}} in their place, so the gap does not go unnoticed.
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
      // After a lag the resync marker takes the place of the event and travels in the same
      // microbrowser envelope, so the phone can tell which of the two event streams has the gap.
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
      // Waiting for the lock can take as long as another writer's whole frame, and the browser may
      // have been replaced in that time. The frame is then written directly, since send_body would
      // ask for the lock that is already held.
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

// Arguments of phone requests: a value of another kind counts as absent.
constexpr ArgumentRules kPhoneArguments{.missing = "missing `{key}`"};

Arguments phone_args(const Json& args) { return Arguments(args, kPhoneArguments); }

// One request of a connection, with what its route works with.
struct PhoneRequest {
  // The members refer to locals of serve_requests and accept_session. That holds because a route
  // is awaited to its end before the next request is read; work that goes on after the reply, such
  // as a forwarder, needs copies of its own.
  const SessionServer& server;
  const std::string& device;
  const std::string& name;
  const Json& args;
  const std::shared_ptr<Outbox>& out;
  std::optional<BrowserSlot>& slot;
};

// Called first by the remote browser routes, so that without a registry they fail with this
// message before anything is changed.
browsers::BrowserRegistry& browser_registry(const SessionServer& server) {
  if (!server.browsers) fail("this computer doesn't drive remote browsers");
  return *server.browsers;
}

// The lookup is there for its failure alone: an empty object tells the phone that this desktop
// drives remote browsers.
asio::awaitable<Json> remote_browser_ping(PhoneRequest& r) {
  browser_registry(r.server);
  co_return Json::object();
}

asio::awaitable<Json> remote_browser_result(PhoneRequest& r) {
  auto& registry = browser_registry(r.server);
  const Arguments args = phone_args(r.args);
  const uint64_t call = args.count<uint64_t>("call");
  browsers::CallOutcome outcome =
      args.flag("ok") ? browsers::CallOutcome::success(args.value("value"))
                      : browsers::CallOutcome::failure(args.optional_text("error").value_or("the browser couldn't do that"));
  // The device goes along with the call number, so the registry is told who answered and not just
  // which call is meant.
  registry.deliver_browser_result(call, r.device, std::move(outcome));
  co_return Json::object();
}

asio::awaitable<Json> remote_browser_attach(PhoneRequest& r) {
  auto& registry = browser_registry(r.server);
  // A connection has one browser at a time. The old one is stopped, detached and forgotten before
  // the new one is attached; with the slot already empty, a failure further down does not make
  // accept_session detach the old number a second time.
  if (r.slot) {
    stop_forwarder(*r.slot);
    registry.detach_browser(r.device, r.slot->number);
    r.slot.reset();
  }
  const Arguments args = phone_args(r.args);
  std::string browser_name(trim_white_space(args.optional_text("name").value_or("")));
  // A name of nothing but white space is empty after the trim and gets the default too.
  if (browser_name.empty()) browser_name = "Browser";
  const Json& features = args.value("features");
  Json info{{"agent", args.optional_text("agent").value_or("")},
            {"features", features.is_array() ? features : Json::array()}};
  auto attached = registry.attach_browser(r.device, browser_name, std::move(info));
  BrowserSlot fresh{attached.number, attached.calls, std::make_shared<bool>(false)};
  // The forwarder gets copies of the two shared pointers, so `fresh` can be moved into the slot
  // afterwards and stop_forwarder still reaches the same flag and channel.
  asio::co_spawn(r.server.sync_context->io, forward_browser_calls(fresh.calls, fresh.stopped, r.out), asio::detached);
  r.slot = std::move(fresh);
  co_return Json{{"id", r.device}};
}

// `name` and `args` of the request's args, for the schedule and projects functions.
std::pair<std::string, Json> operation_of(const Json& args) {
  const Arguments given = phone_args(args);
  return {given.optional_text("name").value_or(""), given.value("args")};
}

// Without a local endpoint the list is empty and no error, so wake_info still answers, with an
// empty "addrs".
std::vector<std::string> endpoint_addrs(const SessionServer& server) {
  std::vector<std::string> addrs;
  if (!server.local_endpoint) return addrs;
  for (const auto& ip : server.local_endpoint->addr().ip_addrs) addrs.push_back(p2p::socket_addr_text(ip));
  return addrs;
}

asio::awaitable<Json> push_request(PhoneRequest& r) {
  co_return push::handle_push_command(r.server.push_state.get(), r.device, r.name, r.args);
}

asio::awaitable<Json> team_request(PhoneRequest& r) {
  if (!r.server.team_calls) fail("teams are off on this desktop");
  co_return co_await r.server.team_calls(r.name, r.args);
}

asio::awaitable<Json> memory_request(PhoneRequest& r) {
  if (!r.server.memory_calls) fail("learning memory is off on this desktop");
  // memory_calls returns its result directly and would hold up the connection's executor, so it
  // runs on the pool. The team, schedule and project calls are awaitable and are awaited in place.
  auto call = [&] { return r.server.memory_calls(r.name, r.args); };
  co_return co_await async::run_blocking(r.server.blocking, call);
}

asio::awaitable<Json> microbrowser_request(PhoneRequest& r) {
  // `calls` and `hub` are checked separately, here and in microbrowser_replay, so a desktop may
  // offer the replay without the calls or the other way round.
  if (!r.server.microbrowser || !r.server.microbrowser->calls) fail("the microbrowser is off on this desktop");
  co_return co_await r.server.microbrowser->calls(r.name, r.args);
}

asio::awaitable<Json> microbrowser_replay(PhoneRequest& r) {
  if (!r.server.microbrowser || !r.server.microbrowser->hub) fail("the microbrowser is off on this desktop");
  co_return Json{{"events", Json(r.server.microbrowser->hub->snapshot())}};
}

asio::awaitable<Json> schedule_request(PhoneRequest& r) {
  if (!r.server.schedule_calls) fail("scheduled sessions are off on this desktop");
  auto [op, op_args] = operation_of(r.args);
  co_return co_await r.server.schedule_calls(std::move(op), std::move(op_args));
}

asio::awaitable<Json> projects_request(PhoneRequest& r) {
  if (!r.server.project_calls) fail("projects are off on this desktop");
  auto [op, op_args] = operation_of(r.args);
  co_return co_await r.server.project_calls(std::move(op), std::move(op_args));
}

// The session API and the requests of run_blocking_request, on the blocking pool.
asio::awaitable<Json> session_request(PhoneRequest& r) {
  // Read here and not inside the pool's call, so the endpoint is not used from a pool thread. For
  // names other than wake_info the list stays empty.
  const std::vector<std::string> addrs = r.name == "wake_info" ? endpoint_addrs(r.server) : std::vector<std::string>{};
  SessionManager handles = r.server.session_handles;
  auto call = [&] { return run_blocking_request(handles, r.name, r.args, addrs); };
  co_return co_await async::run_blocking(r.server.blocking, call);
}

using Route = asio::awaitable<Json> (*)(PhoneRequest& request);

// What a phone may call, and where each request goes; a name that is not here is refused.
constexpr NamedEntry<Route> kPhoneRoutes[] = {
    {"list", session_request},
    {"history", session_request},
    {"history_search", session_request},
    {"chat_log", session_request},
    {"files", session_request},
    {"file_view", session_request},
    {"file_version", session_request},
    {"dir_list", session_request},
    {"file_search", session_request},
    {"file_save", session_request},
    {"file_create", session_request},
    {"file_rename", session_request},
    {"file_delete", session_request},
    {"file_upload", session_request},
    {"send", session_request},
    {"respond", session_request},
    {"answer", session_request},
    {"interrupt", session_request},
    {"reopen", session_request},
    {"create", session_request},
    {"create_agent", session_request},
    {"create_worktree", session_request},
    {"create_engine", session_request},
    {"engines", session_request},
    {"agents", session_request},
    {"pty_screen", session_request},
    {"permissions", session_request},
    {"revoke_trust", session_request},
    {"set_settings", session_request},
    {"ensure", session_request},
    {"restart", session_request},
    {"rename", session_request},
    {"close", session_request},
    {"set_mode", session_request},
    {"wake_info", session_request},
    {"microbrowser_replay", microbrowser_replay},
    {"test_runs", microbrowser_request},
    {"screenshot", microbrowser_request},
    {"browse", microbrowser_request},
    {"team", team_request},
    {"teams", team_request},
    {"schedule", schedule_request},
    {"projects", projects_request},
    {"knowledge", memory_request},
    {"usage", memory_request},
    {"memory_settings", memory_request},
    {"memory_set", memory_request},
    {"push_key", push_request},
    {"push_subscribe", push_request},
    {"push_unsubscribe", push_request},
    {"remote_browser_attach", remote_browser_attach},
    {"remote_browser_result", remote_browser_result},
    {"remote_browser_ping", remote_browser_ping},
};

// The request loop: ends normally when the peer finishes its stream.
asio::awaitable<void> serve_requests(const SessionServer& server, const std::string& device, p2p::Connection& conn,
                                     p2p::BiStream& in, const std::shared_ptr<Outbox>& out,
                                     std::optional<BrowserSlot>& slot) {
  // The reply is written before the next frame is read, so the requests of a connection run
  // strictly in order and a slow one holds back those behind it.
  for (;;) {
    std::optional<Json> frame = co_await read_frame(in);
    if (!frame) co_return;
    RemoteRequest request = RemoteRequest::from_json(*frame);
    // Asked again for each request, since a connection can outlast its pairing. It comes before
    // the route lookup, so a revoked device gets no further request carried out; the exception
    // ends the loop and accept_session cleans up.
    if (!co_await peer_is_paired(*server.sync_context, device)) {
      conn.close(2, "revoked");
      fail("device {} was revoked", device);
    }
    Json reply;
    // An error from here on, an unknown name included, becomes an error reply with the request's
    // id and the connection goes on. What is thrown outside this block, by reading, parsing or
    // writing, ends the connection.
    try {
      const Route* route = find_named(kPhoneRoutes, request.name);
      if (!route) fail("`{}` is not available from a phone", request.name);
      PhoneRequest call{server, device, request.name, request.args, out, slot};
      reply = reply_ok(request.id, co_await (*route)(call));
    } catch (const std::exception& e) {
      reply = reply_error(request.id, chain_text(e));
    }
    std::string body = frame_body(reply);
    // send_body would drop an oversized reply without a word and leave the phone waiting for this
    // id, so a short error with the same id goes out instead.
    if (body.size() > kMaxFrame) body = frame_body(reply_error(request.id, fmt::format("frame too large ({} bytes)", body.size())));
    co_await out->send_body(body);
  }
}

}  // namespace

// Taken from the route table itself, so the published names and the accepted ones cannot drift
// apart.
const std::vector<std::string_view> kPhoneCommands = names_of(kPhoneRoutes);

namespace {

namespace api = session::api;

Json sessions_and_settings(const SessionManager& handles) {
  Json sessions = Json::array();
  for (const auto& info : session::runtime::list_sessions(handles)) sessions.push_back(session::serialize_session_info(info));
  return Json{{"sessions", std::move(sessions)},
              {"settings", session::model::settings_to_value(api::settings_snapshot(handles))}};
}

Json set_mode(const SessionManager& handles, const Json& args, const std::vector<std::string>&) {
  session::Mode mode;
  try {
    // The value is converted before any settings are read or applied, so an unknown mode changes
    // nothing and its error names the member.
    mode = json_enum<session::Mode>(phone_args(args).value("mode"));
  } catch (const std::exception& e) {
    fail("bad `mode`: {}", chain_text(e));
  }
  // Settings are applied as a whole, so the mode is changed in a full copy of the current ones and
  // the rest keeps its values.
  session::model::Settings settings = api::settings_snapshot(handles);
  settings.mode = mode;
  api::apply_settings(handles, settings);
  return sessions_and_settings(handles);
}

Json chat_log(const SessionManager& handles, const Json& args, const std::vector<std::string>&) {
  const std::string id = phone_args(args).optional_text("id").value_or("");
  auto tail = api::session_transcript_by_id(handles, id, kPhoneTranscriptBudget);
  Json items = Json::array();
  for (const auto& item : tail.items) items.push_back(session::serialize_chat_item(item));
  Json log{{"items", std::move(items)}, {"truncated", tail.truncated}};
  trim_for_phone(log);
  return log;
}

Json set_settings(const SessionManager& handles, const Json& args, const std::vector<std::string>&) {
  // Called for its check, as the result is not used: the loop below writes into
  // changed["settings"] and needs an object there.
  phone_args(args).object("settings");
  const Json current = session::model::settings_to_value(api::settings_snapshot(handles));
  Json changed = args;
  // The phone's values for these keys are overwritten with the current ones and not refused. If it
  // sends a new "claude_path" together with another setting, the path stays as it is and the other
  // change goes through. A key without a current value is sent as null.
  for (std::string_view key : kDesktopOnlyKeys) {
    auto it = current.find(key);
    changed["settings"][std::string(key)] = it == current.end() ? Json() : *it;
  }
  return api::handle_session_command(handles, "set_settings", changed);
}

Json wake_info(const SessionManager& handles, const Json& args, const std::vector<std::string>& addrs) {
  Json value = api::handle_session_command(handles, "wake_info", args);
  // The session API does not get the addresses; they are added to its answer here.
  value["addrs"] = addrs;
  return value;
}

using BlockingRequest = Json (*)(const SessionManager&, const Json& args, const std::vector<std::string>& addrs);

// The requests handled here; every other name goes to the session API unchanged.
constexpr NamedEntry<BlockingRequest> kBlockingRequests[] = {
    {"set_mode", set_mode},
    {"chat_log", chat_log},
    {"set_settings", set_settings},
    {"wake_info", wake_info},
};

}  // namespace

Json run_blocking_request(const SessionManager& handles, const std::string& name, const Json& args,
                          const std::vector<std::string>& addrs) {
  // A name in the table hides the session API's command of the same name. set_settings and
  // wake_info do their part and then call that command themselves.
  if (const BlockingRequest* run = find_named(kBlockingRequests, name)) return (*run)(handles, args, addrs);
  return session::api::handle_session_command(handles, name, args);
}

asio::awaitable<void> accept_session(std::shared_ptr<const SessionServer> server, p2p::Connection conn) {
  const std::string device = conn.remote_id().to_string();
  // Checked before a stream is accepted, so an unpaired device never gets as far as a request or
  // an event.
  if (!co_await peer_is_paired(*server->sync_context, device)) {
    conn.close(2, "not paired");
    fail("refused session connection from unpaired device {}", device);
  }
  p2p::BiStream stream = co_await conn.accept_bi();
  auto out = std::make_shared<Outbox>(stream);
  auto ex = co_await asio::this_coro::executor;

  // The forwarders run detached and cannot be awaited, so each subscription leaves a function here
  // that ends it when the connection is over.
  std::vector<std::function<void()>> stops;
  // Subscribed before the first request is read, so events caused by that request are not missed.
  SessionEvents::Receiver session_events = server->session_events.subscribe();
  stops.push_back([session_events] { session_events.stop(); });
  asio::co_spawn(ex, forward_session_events(session_events, out), asio::detached);
  if (server->microbrowser && server->microbrowser->hub) {
    auto events = server->microbrowser->hub->subscribe();
    stops.push_back([events] { events.stop(); });
    asio::co_spawn(ex, forward_microbrowser_events(events, out), asio::detached);
  }

  std::optional<BrowserSlot> slot;
  // Kept and thrown again at the end, so the cleanup below runs in the same way after a normal
  // finish and after an error.
  std::exception_ptr failure;
  try {
    co_await serve_requests(*server, device, conn, stream, out, slot);
  } catch (...) {
    failure = std::current_exception();
  }
  // The slot is filled if the phone attached a browser and has not replaced it since. Stopping
  // comes first, so calls to that browser fail at once and do not wait for an answer from a phone
  // that has gone.
  if (slot && server->browsers) {
    stop_forwarder(*slot);
    server->browsers->detach_browser(device, slot->number);
  }
  for (auto& stop : stops) stop();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qb::remote::server
