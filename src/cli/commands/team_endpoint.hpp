// The team context and this device's endpoint as the team and library commands bring them up:
// the endpoint serves pairing, device sync and the team protocol while a command needs it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "sync/sync_endpoint.hpp"
#include "team/collection_rights.hpp"
#include "team/store.hpp"
#include "team/team_sync.hpp"
#include "team/teammate_fetch.hpp"

namespace qb::cli::commands {

// From the data folder and the memory settings; the first failure is the error.
std::shared_ptr<team::Teams> load_team_context();
// Who may change the collections that the cloud worker lists: the team rule, over the team
// context, loaded only when a signed version needs it.
team::TeamCollectionRights collection_rights();

// A started endpoint and the number of team connections it is serving at this moment.
struct TeamEndpoint {
  std::shared_ptr<sync::SyncEndpoint> sync;
  std::shared_ptr<std::atomic<int>> serving = std::make_shared<std::atomic<int>>(0);
  p2p::Endpoint& endpoint() const { return sync->endpoint(); }
  boost::asio::awaitable<void> shutdown() const { return sync->shutdown(); }
};

// Starts this device's endpoint with the pairing, sync and team protocols (the team handler
// holding `teams`); with `publish`, for an endpoint that runs until the user stops it, its
// address is published for this data folder's other processes (sync/listening.hpp). Throws
// "device key is corrupt", the relay settings' errors and "starting sync endpoint".
TeamEndpoint start_team_endpoint(std::shared_ptr<team::Teams> teams, async::Runtime& runtime, bool publish = false);

// Syncs every team with every teammate through an endpoint of its own, shut down afterwards.
boost::asio::awaitable<std::vector<team::TeamOutcome>> run_team_sync(async::Runtime& runtime);

// Runs `op` on the runtime and blocks the calling thread (one of the blocking pool, never a
// runtime thread) until it ends; its error is rethrown here.
template <typename T>
T block_on_runtime(async::Runtime& runtime, boost::asio::awaitable<T> op);

// The library's fetcher for the command line: the team context and one endpoint, both brought up
// at the first fetch and kept for the rest of the command; `finish` shuts the endpoint down.
class CommandFetcher {
 public:
  explicit CommandFetcher(async::Runtime& runtime) : runtime_(runtime) {}
  // Called from blocking code: the file's bytes from a teammate, or the fetch's error.
  std::string fetch(const std::string& sha256);
  // Called from blocking code: many files in one run, each that arrives handed to `take`.
  void fetch_many(library::Library& lib, const std::vector<library::BlobWant>& wants, const library::BlobTaker& take);
  boost::asio::awaitable<void> finish();

 private:
  // The fetchers over the endpoint, both brought up at the first call.
  team::TeammateFetchers fetchers();

  async::Runtime& runtime_;
  std::mutex mutex_;
  std::shared_ptr<team::Teams> teams_;
  std::optional<TeamEndpoint> endpoint_;
  std::optional<team::TeammateFetchers> fetchers_;  // keep one connection per teammate
};

template <typename T>
T block_on_runtime(async::Runtime& runtime, boost::asio::awaitable<T> op) {
  std::promise<T> done;
  boost::asio::co_spawn(runtime.io(), std::move(op), [&done](std::exception_ptr e, T value) {
    if (e) done.set_exception(e);
    else done.set_value(std::move(value));
  });
  return done.get_future().get();
}

}  // namespace qb::cli::commands
