#include "team/sync_exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <set>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include "library/library.hpp"
#include "memory/ledger/ledger.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error.hpp"
#include "team/append.hpp"
#include "team/backup_learnings.hpp"
#include "team/connect.hpp"
#include "team/deadlines.hpp"
#include "team/learnings.hpp"
#include "team/library_exchange.hpp"
#include "team/membership.hpp"
#include "team/merge.hpp"
#include "team/signatures.hpp"
#include "team/wire.hpp"

namespace qb::team {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A database one sync opens, the ledger or the library. It is closed on the pool as soon as the
// sync is done with it (a close writes the journal back into the database file, a few
// milliseconds), while the sync goes on; the sync waits for the close before it ends.
template <typename Db>
struct SyncDb {
  explicit SyncDb(const asio::any_io_executor& ex) : closed(ex) {}
  std::optional<Db> db;  // touched on the pool only, one job at a time
  bool closing = false;
  bool done = false;
  async::Signal closed;
};

template <typename Db>
asio::awaitable<void> close_sync_db(std::shared_ptr<SyncDb<Db>> held, asio::any_io_executor pool) {
  auto close = [&held] { held->db.reset(); };
  co_await async::run_blocking(pool, close);
  held->done = true;
  held->closed.notify();
}

// Starts the close, once; `ex` is the executor of the coroutine that waits for it.
template <typename Db>
void start_closing(const std::shared_ptr<SyncDb<Db>>& held, const asio::any_io_executor& ex,
                   const asio::any_io_executor& pool) {
  if (held->closing) return;
  held->closing = true;
  asio::co_spawn(ex, close_sync_db(held, pool), asio::detached);
}

template <typename Db>
asio::awaitable<void> sync_db_closed(std::shared_ptr<SyncDb<Db>> held, asio::any_io_executor pool) {
  start_closing(held, co_await asio::this_coro::executor, pool);
  while (!held->done) co_await held->closed.wait();
}

// The ledger serves the request's making and the reply's merge; the library serves the library
// exchange.
struct SyncDbs {
  explicit SyncDbs(const asio::any_io_executor& ex)
      : ledger(std::make_shared<SyncDb<memory::ledger::Ledger>>(ex)),
        library(std::make_shared<SyncDb<library::Library>>(ex)) {}
  std::shared_ptr<SyncDb<memory::ledger::Ledger>> ledger;
  std::shared_ptr<SyncDb<library::Library>> library;
};

// The library exchange on a second stream of `conn`, once the team exchange's final message has
// gone out on `first`: this device's holdings are read while the member takes that message in,
// then the member's answer is stored and what it lacks is sent back. Returns how many
// collections were stored.
asio::awaitable<size_t> exchange_library(const std::shared_ptr<Teams>& teams, p2p::Connection& conn,
                                         p2p::BiStream& first, asio::any_io_executor pool, const std::string& team,
                                         const std::shared_ptr<SyncDb<library::Library>>& held) {
  Request lib_request = new_request(team);
  lib_request.kind = RequestKind::library;
  TeamState state;
  // One open of the library for the whole exchange, used by one pool thread at a time.
  std::optional<library::Library>& library = held->db;
  // Read while the member takes the final message in; a failure here comes after the drain,
  // as if it had been read afterwards.
  std::exception_ptr unread;
  auto holdings = [&] {
    try {
      state = apply_log(load_team(*teams, team).log);
      library.emplace(open_team_library(*teams));
      std::tie(lib_request.collections, lib_request.indexes) = library_inventory(*library, *teams, team, state);
    } catch (...) {
      unread = std::current_exception();
    }
  };
  co_await (drain(first) && async::run_blocking(pool, holdings));
  if (unread) std::rethrow_exception(unread);
  p2p::BiStream second = co_await conn.open_bi();
  Reply lib = co_await ask(second, lib_request);
  if (!lib.ok) throw Error(lib.error.value_or("the member refused"));
  Final lib_final;
  size_t stored = 0;
  auto store = [&] {
    stored = import_library(*library, team, state, std::move(lib.collections), std::move(lib.lib_indexes));
    std::tie(lib_final.collections, lib_final.lib_indexes) =
        answer_library(*library, *teams, team, state, lib.lib_have, lib.have_indexes);
  };
  co_await async::run_blocking(pool, store);
  start_closing(held, co_await asio::this_coro::executor, pool);
  std::string text;
  write_final(text, lib_final);
  co_await send_text(second, text);
  second.finish();
  co_await drain(second);
  co_return stored;
}

asio::awaitable<TeamSyncReport> run_session(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                            asio::any_io_executor pool, std::string team, std::string member,
                                            SyncDbs dbs) {
  TeamSyncReport report;
  report.peer = member;
  Request request = new_request(team);
  TeamFile file;
  p2p::EndpointAddr addr;
  auto find = [&] {
    file = load_team(*teams, team);
    addr = member_addr(file, member);
  };
  co_await async::run_blocking(pool, find);
  auto prepare = [&] {
    const TeamState state = apply_log(file.log);
    request.entries = entries_to_send(file.log, state);
    request.addrs = std::move(file.addrs);
    // The address that stays reachable: this device's listener when one runs, not the endpoint
    // of a command that ends with this sync.
    request.addrs[teams->id] = lasting_address(*teams, endpoint.addr());
    dbs.ledger->db.emplace(memory::ledger::open_ledger(teams->ledger_file));
    const SyncOffer offer = sync_offer(*teams, team, state, *dbs.ledger->db);
    for (const auto& e : offer.learnings) request.have.push_back(e.uuid);
    request.projects = std::set<std::string>(offer.project_keys.begin(), offer.project_keys.end());
  };
  p2p::Connection conn = co_await reach_while(endpoint, addr, pool, prepare);
  p2p::BiStream first = co_await conn.open_bi();
  Reply reply = co_await ask(first, request);
  if (!reply.ok) {
    conn.close(0, "refused");
    // A refusal of a device that is out of the team carries what shows it so (a removal): the
    // entries that verify and that this log places are taken in, as any member's.
    if (!reply.entries.empty()) {
      auto learn = [&] {
        try {
          merge_entries(*teams, team, std::move(reply.entries), {}, member, SenderCheck::refusing);
        } catch (const std::exception&) {
          // Taken in at the next refusal: the refusal is what this sync tells.
        }
      };
      co_await async::run_blocking(pool, learn);
    }
    throw_member_refusal(reply.error.value_or("the member refused to sync"));
  }
  Final final;
  std::optional<std::string> refused;
  auto merge = [&] {
    try {
      auto [added, state] = merge_entries(*teams, team, std::move(reply.entries), std::move(reply.addrs), member,
                                          SenderCheck::active_replier);
      report.entries = added;
    } catch (const Error& e) {
      refused = e.message();
      return;
    }
    store_member_projects(*teams, team, member, reply.projects);
    merge_backup_keys(*teams, team, std::move(reply.keys));
    const TeamFile merged = load_team(*teams, team);
    const TeamState state = apply_log(merged.log);
    report.received = import_team_learnings(*teams, team, state, std::move(reply.episodes));
    const std::set<std::string> theirs(reply.have.begin(), reply.have.end());
    for (auto& e : shareable_learnings(*teams, team, state, *dbs.ledger->db))
      if (!theirs.contains(e.uuid)) final.episodes.push_back(std::move(e));
    report.sent = final.episodes.size();
    final.keys = merged.keys;
  };
  co_await async::run_blocking(pool, merge);
  start_closing(dbs.ledger, co_await asio::this_coro::executor, pool);
  if (refused) {
    conn.close(0, "not a member");
    throw_member_refusal(*refused);
  }
  std::string out;
  write_final(out, final);
  co_await send_text(first, out);
  first.finish();

  try {
    report.collections = co_await exchange_library(teams, conn, first, pool, team, dbs.library);
  } catch (const std::exception& e) {
    report.collections = 0;
    report.library_error = chain_text(e);
  }
  conn.close(0, "done");
  co_return report;
}

}  // namespace

asio::awaitable<TeamSyncReport> sync_teammate(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                              asio::any_io_executor pool, std::string team, std::string member) {
  std::optional<TeamSyncReport> report;
  std::optional<std::string> failure;
  std::exception_ptr failed;  // rethrown as it came: its kind tells a refusal from a time-out
  const SyncDbs dbs(co_await asio::this_coro::executor);
  try {
    report = co_await async::with_timeout<MemberUnreachable>(
        run_session(teams, std::move(endpoint), pool, team, member, dbs), team_times().session, "sync timed out");
  } catch (const Error& e) {
    failure = e.chain_text();
    failed = std::current_exception();
  } catch (const std::exception& e) {
    failure = chain_text(e);
    failed = std::current_exception();
  }
  // The status is worked out under the lock, so a slower failure never undoes a newer success.
  auto record = [&] { record_sync_outcome(*teams, team, member, failure); };
  std::exception_ptr unrecorded;
  try {
    co_await async::run_blocking(pool, record);
  } catch (const std::exception&) {
    if (!failure) unrecorded = std::current_exception();
  }
  co_await sync_db_closed(dbs.ledger, pool);
  co_await sync_db_closed(dbs.library, pool);
  if (unrecorded) std::rethrow_exception(unrecorded);
  if (failed) std::rethrow_exception(failed);
  co_return std::move(*report);
}

}  // namespace qb::team
