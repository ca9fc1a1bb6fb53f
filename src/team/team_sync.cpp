/*
 * Syncs run as nested coroutines: the loop awaits a pass over the teams, which awaits each team's
 * pass, which awaits one exchange per member. Store reads and the owner's callback go through
 * run_blocking on `pool`. A failed exchange becomes that member's outcome, while a failure outside
 * the exchanges ends the whole pass and reaches the loop, which drops it.
 */
#include "team/team_sync.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "platform/async/blocking.hpp"
#include "platform/error.hpp"
#include "team/connect.hpp"
#include "team/replay.hpp"
#include "team/summary.hpp"

namespace qb::team {

namespace asio = boost::asio;

asio::awaitable<std::vector<MemberOutcome>> sync_team(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                                      asio::any_io_executor pool, std::string team) {
  TeamState state;
  auto fold = [&] { state = apply_log(load_team(*teams, team).log); };
  co_await async::run_blocking(pool, fold);
  if (!find_member(state, teams->id)) fail("this device is no longer in {}", state.name);
  // Fixed before the first exchange: a member learned of during this pass waits for the next one.
  const std::vector<std::string> mates = other_members(state, teams->id);
  std::vector<MemberOutcome> out;
  for (const std::string& mate : mates) {
    try {
      out.emplace_back(mate, co_await sync_teammate(teams, endpoint, pool, team, mate));
    } catch (const std::exception& e) {
      out.emplace_back(mate, chain_text(e));
    }
  }
  co_return out;
}

asio::awaitable<std::vector<TeamOutcome>> sync_all_teams(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                                         asio::any_io_executor pool) {
  std::vector<TeamSummary> summaries;
  auto list = [&] { summaries = list_teams(*teams); };
  co_await async::run_blocking(pool, list);
  std::vector<TeamOutcome> out;
  for (const TeamSummary& s : summaries) {
    // sync_team throws when this device is not a member, and nothing here catches that, so the
    // teams after it would be skipped.
    if (!s.role) continue;
    for (auto& [member, outcome] : co_await sync_team(teams, endpoint, pool, s.id))
      out.push_back(TeamOutcome{s.id, member, std::move(outcome)});
  }
  co_return out;
}

asio::awaitable<void> team_sync_loop(std::chrono::steady_clock::duration interval, std::weak_ptr<Teams> weak,
                                     p2p::Endpoint endpoint, asio::any_io_executor pool,
                                     std::function<void(const Teams&)> after_cycle) {
  for (;;) {
    // A new timer each round counts from the end of the last cycle: a 60 s interval and a 20 s
    // cycle start syncs 80 s apart.
    asio::steady_timer timer(co_await asio::this_coro::executor, interval);
    co_await timer.async_wait(asio::use_awaitable);
    // Locked after the wait and released at the round's end, so a sleeping loop does not keep the
    // context alive.
    std::shared_ptr<Teams> teams = weak.lock();
    if (!teams) co_return;
    try {
      co_await sync_all_teams(teams, endpoint, pool);
    } catch (const std::exception&) {
      // A cycle that fails as a whole is tried again at the next period: the loop outlives it.
    }
    // Also runs after a failed cycle.
    if (after_cycle) {
      auto step = [&] {
        try {
          after_cycle(*teams);
        } catch (const std::exception&) {
          // What the owner does after a cycle is its own affair; it must not end the loop.
        }
      };
      co_await async::run_blocking(pool, step);
    }
  }
}

}  // namespace qb::team
