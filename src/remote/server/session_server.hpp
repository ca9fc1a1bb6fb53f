// The session server: what a paired phone (or another paired device) reaches over the session
// protocol. Each connection is admitted against the device map, then served one request at a time
// from a fixed allow-list, while session and microbrowser events flow to it unasked on the same
// stream. Optional components that the desktop did not install answer that they are off.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/endpoint.hpp"
#include "platform/json/json.hpp"
#include "remote/broadcast.hpp"
#include "remote/browsers/registry.hpp"
#include "remote/push/push_state.hpp"
#include "remote/server/microbrowser_hub.hpp"
#include "session/info_events.hpp"
#include "session/live/registry.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::remote::server {

inline constexpr const char* kSessionAlpn = "quillbarrow/session/1";
inline constexpr size_t kSessionEventRoom = 4096;

// The names a phone may call, in table order.
extern const std::vector<std::string_view> kPhoneCommands;

using SessionEvents = Broadcast<session::SessionEvent>;
// (name, args) → value, synchronous: run on the blocking pool.
using BlockingCall = std::function<Json(const std::string& name, const Json& args)>;
// (name, args) → value later, awaited in the connection's task.
using AsyncCall = std::function<boost::asio::awaitable<Json>(std::string name, Json args)>;

// `body` as an AsyncCall: each call runs it on `pool` with its own copies of the name and the
// arguments, and resumes the awaiting task with its value or error.
AsyncCall on_blocking_pool(BlockingCall body, boost::asio::any_io_executor pool);

struct Microbrowser {
  std::shared_ptr<MicrobrowserHub> hub;
  AsyncCall calls;  // browse, test_runs, screenshot
};

// Built once and shared by every connection; the optional parts are empty when not installed.
struct SessionServer {
  session::live::SessionManager session_handles;
  SessionEvents session_events;
  std::shared_ptr<sync::Inner> sync_context;
  boost::asio::any_io_executor blocking;  // where session-API and memory requests run
  std::optional<p2p::Endpoint> local_endpoint;
  std::optional<Microbrowser> microbrowser;
  BlockingCall memory_calls;
  AsyncCall team_calls;
  AsyncCall schedule_calls;
  AsyncCall project_calls;
  std::shared_ptr<push::PushState> push_state;
  std::shared_ptr<browsers::BrowserRegistry> browsers;
};

// Serves one connection of the session protocol: refuses (code 2 "not paired") a peer that is not
// a paired, unrevoked device other than this one, then runs the request loop on the peer's first
// stream until the peer finishes it (success) or something fails (the error). Tear-down detaches
// an attached browser and stops the event forwarders.
boost::asio::awaitable<void> accept_session(std::shared_ptr<const SessionServer> server, p2p::Connection conn);

// The blocking requests: set_mode, chat_log, set_settings, wake_info handled here (wake_info
// gains `addrs`), every other name passed to the session API unchanged.
Json run_blocking_request(const session::live::SessionManager& handles, const std::string& name, const Json& args,
                          const std::vector<std::string>& addrs);

}  // namespace qb::remote::server
