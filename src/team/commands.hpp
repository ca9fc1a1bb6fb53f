// The team commands by name (`teams_list`, `teams_create`, …): one JSON object of arguments in,
// one JSON object out. The desktop's team screen, a paired phone and `qb team api` all come
// through here; the answers are built from the records below, keys in byte order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/endpoint.hpp"
#include "platform/json/json.hpp"
#include "team/summary.hpp"
#include "team/team_sync.hpp"

namespace qb::team {

// Every member row and the backup settings; `backup` null when off, `role` null when this device
// is no active member. "path contains invalid UTF-8 characters" for a backup folder that is not
// UTF-8.
Json team_summary_json(const TeamSummary& summary);
Json team_summaries_json(const std::vector<TeamSummary>& summaries);
// `library_error` is left out when the library exchange went well.
Json team_sync_report_json(const TeamSyncReport& report);
// {"results": [...]}: per teammate {team, peer, ok: true, report} or {team, peer, ok: false, error}.
Json team_sync_results_json(const std::vector<TeamOutcome>& outcomes);
// The outcomes of one team's sync, each given the team's id.
std::vector<TeamOutcome> pair_sync_outcomes(const std::string& team, std::vector<MemberOutcome> outcomes);

// Runs the command `name` with `args`. The endpoint is needed by `teams_invite`, `teams_join`
// and `teams_sync` only ("still connecting; try again in a moment" without one). Store work and
// team-lock waits run on `pool`. Throws "unknown command {name}", "missing argument {key}" and
// the errors of the operations, unchanged.
boost::asio::awaitable<Json> team_command(std::string name, Json args, std::shared_ptr<Teams> teams,
                                          std::optional<p2p::Endpoint> endpoint, boost::asio::any_io_executor pool);

}  // namespace qb::team
