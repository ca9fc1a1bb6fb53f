#include "desktop/app/peer_endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>

#include "core/config.hpp"
#include "core/data_dir.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/app/memory_commands.hpp"
#include "desktop/app/paired_watch.hpp"
#include "desktop/microbrowser/microbrowser.hpp"
#include "desktop/schedule/runner.hpp"
#include "library/fetch.hpp"
#include "platform/error.hpp"
#include "platform/proc/heap.hpp"
#include "remote/agent/agent_server.hpp"
#include "remote/push/push_state.hpp"
#include "remote/push/sender.hpp"
#include "remote/server/session_server.hpp"
#include "sync/sync_all.hpp"
#include "sync/sync_endpoint.hpp"
#include "team/connect.hpp"
#include "team/serve_connection.hpp"
#include "team/team_sync.hpp"
#include "team/teammate_fetch.hpp"

namespace qb::desktop::app {

namespace {

namespace asio = boost::asio;
using remote::server::on_blocking_pool;

constexpr auto kDeviceSyncPeriod = std::chrono::seconds(60);
constexpr auto kTeamSyncPeriod = std::chrono::seconds(60);

// A handler whose server is made only once the endpoint runs: until then a connection is closed
// unanswered.
template <typename Server>
using ServerSlot = std::shared_ptr<SetOnce<const Server>>;

}  // namespace

void start_peer_endpoint(DesktopContext& context) {
  if (!context.state || !context.manager) return;
  auto state = context.state;
  auto manager = *context.manager;
  asio::any_io_executor pool = context.runtime->blocking().get_executor();

  std::filesystem::path data_dir;
  core::SyncConfig sync_settings;
  try {
    data_dir = core::data_dir();
    sync_settings = core::Config::load().sync;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync is off: %s\n", chain_text(e).c_str());
    return;
  }

  std::shared_ptr<remote::push::PushState> push_state;
  try {
    push_state = remote::push::load_push(data_dir / "push");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "web push is off: %s\n", chain_text(e).c_str());
  }

  // The agents' working folder is made and trusted before the endpoint starts, so that the
  // agent protocol is only served when it can work.
  std::shared_ptr<remote::agent::AgentServer> agent_server;
  try {
    agent_server = remote::agent::agent_server_new(manager, nullptr, data_dir / "agents", pool);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent tasks are off: %s\n", chain_text(e).c_str());
  }

  auto session_slot = std::make_shared<SetOnce<const remote::server::SessionServer>>();
  auto agent_slot = std::make_shared<SetOnce<const remote::agent::AgentServer>>();

  sync::SyncStart start;
  start.data_dir = data_dir;
  start.sync = sync_settings;
  // The endpoint's handlers share one strand of the app's runtime; store work goes to its pool.
  start.io = asio::make_strand(context.runtime->io());
  start.work = pool;
  // Invites that `qb` commands make while the app runs name its endpoint.
  start.publish = true;
  // The app serves teammates for hours: what each answer took goes back once it is sent.
  map_large_blocks_on_their_own();
  share_few_arenas();
  start.extra_protocols.emplace_back(remote::server::kSessionAlpn,
                                     [session_slot](p2p::Connection conn) -> asio::awaitable<void> {
                                       if (auto server = session_slot->get())
                                         co_await remote::server::accept_session(server, std::move(conn));
                                     });
  if (agent_server)
    start.extra_protocols.emplace_back(remote::agent::kAgentAlpn,
                                       [agent_slot](p2p::Connection conn) -> asio::awaitable<void> {
                                         if (auto server = agent_slot->get())
                                           co_await remote::agent::serve_agent_connection(server, std::move(conn));
                                       });
  if (auto teams = state->team_service)
    start.extra_protocols.emplace_back(std::string(team::kTeamAlpn),
                                       [teams, pool, limits = team::serve_limits(start.io)](
                                           p2p::Connection conn) -> asio::awaitable<void> {
                                         co_await team::serve_connection(teams, std::move(conn), pool, limits);
                                       });

  std::shared_ptr<sync::SyncEndpoint> endpoint;
  try {
    endpoint = sync::start_sync_endpoint(start, state->store);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync is off: %s\n", chain_text(e).c_str());
    return;
  }
  auto inner = endpoint->shared_inner();

  if (agent_server) {
    agent_server->sync_context = inner;
    agent_slot->set(agent_server);
  }

  auto server = std::make_shared<remote::server::SessionServer>(remote::server::SessionServer{
      .session_handles = manager,
      .session_events = context.session_events,
      .sync_context = inner,
      .blocking = pool,
      .local_endpoint = endpoint->endpoint(),
  });
  if (context.relay)
    server->microbrowser = remote::server::Microbrowser{
        context.relay, on_blocking_pool(
                           [&context](const std::string& name, const Json& args) {
                             return handle_microbrowser_request(context, name, args);
                           },
                           pool)};
  server->memory_calls = [](const std::string& name, const Json& args) { return learning_memory_call(name, args); };
  server->team_calls = on_blocking_pool(
      [&context](const std::string& name, const Json& args) { return phone_team_request(context, name, args); }, pool);
  server->schedule_calls = schedule::schedule_call_handler(manager, pool);
  server->project_calls = on_blocking_pool(
      [&context](const std::string& name, const Json& args) { return phone_api_request(context, name, args); }, pool);
  server->browsers = context.browsers;
  if (push_state) {
    remote::push::start_push_sender(push_state, inner, context.session_events.subscribe(), pool);
    server->push_state = push_state;
  }
  session_slot->set(server);

  context.periodic_sync = sync::start_periodic_sync(endpoint, kDeviceSyncPeriod);
  if (auto teams = state->team_service) {
    asio::co_spawn(endpoint->inner().io,
                   team::team_sync_loop(kTeamSyncPeriod, teams, endpoint->endpoint(), pool, [](const team::Teams&) {}),
                   asio::detached);
    // The fetches run on the endpoint's own executor, where its connections are driven (on the
    // app's general runtime a second file's request never got its answer), over one set of kept
    // connections, a teammate reached once and then asked file after file. The hook outlives
    // everything (it is the process's); it holds the app's fetchers weakly.
    context.teammate_fetchers = std::make_shared<team::TeammateFetchers>(
        team::teammate_fetchers(teams, endpoint->endpoint(), endpoint->inner().io));
    const std::weak_ptr<team::TeammateFetchers> fetchers = context.teammate_fetchers;
    library::set_teammate_fetcher(
        [fetchers](const std::string& sha256) -> std::string {
          auto held = fetchers.lock();
          if (!held) throw Error("no teammate can send files now");
          return held->one(sha256);
        },
        [fetchers](library::Library& lib, const std::vector<library::BlobWant>& wants,
                   const library::BlobTaker& take) {
          if (auto held = fetchers.lock()) held->many(lib, wants, take);
        });
  }
  start_paired_device_watch(context, inner, ShellStartAtLogin::for_this_app());
  state->sync_node->set(endpoint);
}

}  // namespace qb::desktop::app
