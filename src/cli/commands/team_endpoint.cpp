/*
 * Brings up the team context and a device endpoint for commands, in two patterns. run_team_sync
 * owns an endpoint for one sync and shuts it down itself; CommandFetcher builds context, endpoint
 * and fetchers at the first fetch, keeps them behind a mutex and relies on `finish` being awaited
 * to shut the endpoint down. Both go through start_team_endpoint, which adds the team protocol to
 * the sync endpoint.
 */
#include "cli/commands/team_endpoint.hpp"

#include "cli/commands/store_and_llm.hpp"
#include "core/config.hpp"
#include "core/data_dir.hpp"
#include "memory/settings/config.hpp"
#include "team/connect.hpp"
#include "team/serve_connection.hpp"

namespace qb::cli::commands {

namespace asio = boost::asio;

std::shared_ptr<team::Teams> load_team_context() {
  const std::filesystem::path data = core::data_dir();
  const memory::settings::MemoryConfig config = memory::settings::load_memory_config();
  return team::open_teams(data, memory::settings::ledger_path(config));
}

team::TeamCollectionRights collection_rights() {
  return team::TeamCollectionRights([]() -> std::shared_ptr<const team::Teams> { return load_team_context(); });
}

TeamEndpoint start_team_endpoint(std::shared_ptr<team::Teams> teams, async::Runtime& runtime, bool publish) {
  TeamEndpoint started;
  auto store = std::make_shared<sync::SharedStore>(open_store());
  sync::SyncStart start;
  start.data_dir = core::data_dir();
  start.sync = core::Config::load().sync;
  start.io = runtime.io().get_executor();
  start.work = runtime.blocking().get_executor();
  start.publish = publish;
  asio::any_io_executor pool = start.work;
  // The handler captures the same counter that the returned TeamEndpoint holds, so the caller sees
  // connections come and go. `limits` is made once here and passed to every connection.
  p2p::Router::Handler serve = [teams, pool, serving = started.serving,
                                limits = team::serve_limits(start.io)](p2p::Connection conn) -> asio::awaitable<void> {
    ++*serving;
    // The destructor lowers the count however the coroutine ends, by return or by exception.
    struct Done {
      std::shared_ptr<std::atomic<int>> count;
      ~Done() { --*count; }
    } done{serving};
    co_await team::serve_connection(teams, std::move(conn), pool, limits);
  };
  start.extra_protocols.emplace_back(std::string(team::kTeamAlpn), serve);
  started.sync = sync::start_sync_endpoint(start, std::move(store));
  return started;
}

asio::awaitable<std::vector<team::TeamOutcome>> run_team_sync(async::Runtime& runtime) {
  std::shared_ptr<team::Teams> teams = load_team_context();
  auto endpoint = start_team_endpoint(teams, runtime);
  std::vector<team::TeamOutcome> outcomes;
  std::exception_ptr failure;
  try {
    outcomes = co_await team::sync_all_teams(teams, endpoint.endpoint(), runtime.blocking().get_executor());
  } catch (...) {
    // A handler cannot contain co_await, so the error is kept until the endpoint has been shut
    // down and is rethrown after that.
    failure = std::current_exception();
  }
  co_await endpoint.shutdown();
  if (failure) std::rethrow_exception(failure);
  co_return outcomes;
}

team::TeammateFetchers CommandFetcher::fetchers() {
  // Held through the whole start-up, so concurrent first fetches share one endpoint. If a step
  // throws, the earlier ones stay and the next call resumes from there. The result is returned by
  // value, so the transfer itself runs without the lock.
  std::lock_guard lock(mutex_);
  if (!teams_) teams_ = load_team_context();
  if (!endpoint_) endpoint_ = start_team_endpoint(teams_, runtime_);
  if (!fetchers_) fetchers_ = team::teammate_fetchers(teams_, endpoint_->endpoint(), runtime_.io().get_executor());
  return *fetchers_;
}

std::string CommandFetcher::fetch(const std::string& sha256) { return fetchers().one(sha256); }

void CommandFetcher::fetch_many(library::Library& lib, const std::vector<library::BlobWant>& wants,
                                const library::BlobTaker& take) {
  fetchers().many(lib, wants, take);
}

asio::awaitable<void> CommandFetcher::finish() {
  std::optional<TeamEndpoint> endpoint;
  std::optional<team::TeammateFetchers> fetchers;
  {
    std::lock_guard lock(mutex_);
    // Moved into locals so that the mutex is released before the co_await. With no endpoint
    // started, `finish` has nothing to shut down.
    endpoint.swap(endpoint_);
    fetchers.swap(fetchers_);
    teams_.reset();
  }
  // The kept connections go with the fetchers, here on the runtime, before the endpoint closes.
  fetchers.reset();
  if (endpoint) co_await endpoint->shutdown();
}

}  // namespace qb::cli::commands
