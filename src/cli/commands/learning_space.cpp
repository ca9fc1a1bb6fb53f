#include "cli/commands/learning_space.hpp"

#include <filesystem>
#include <system_error>

#include "cli/commands/team_endpoint.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/share/learning_marks.hpp"
#include "platform/error.hpp"
#include "team/summary.hpp"

namespace qb::cli::commands {

namespace {

constexpr std::string_view kPrivate = "private: stays on this machine";

// The team the learning goes to; in no team it waits for one.
LearningPlacement team_placement(const std::optional<std::string>& wanted) {
  const std::shared_ptr<team::Teams> teams = load_team_context();
  const std::optional<std::string> id = team::pick_team(*teams, wanted);
  if (!id) return {std::nullopt, true, "kept for your team: shared once you create or join one"};
  const team::TeamSummary summary = team::team_summary(*teams, *id);
  return {*id, true, fmt::format("shared with {}, peer to peer, when this device next syncs with a teammate", summary.name)};
}

// A learning recorded with no space stays private until a team sync shares it (`auto_share`): with
// the team this device is in, else the team of its project, else once there is a team.
std::string shared_at_the_next_sync() {
  std::vector<std::string> names;
  for (const team::TeamSummary& summary : team::list_teams(*load_team_context()))
    if (summary.role) names.push_back(summary.name);
  constexpr std::string_view kUnless = "unless it is from a personal task (home folder or agent task)";
  if (names.empty())
    return fmt::format("stays on this machine while you are in no team; in one, a team sync shares it {}", kUnless);
  if (names.size() == 1) return fmt::format("until the next sync with {}, which shares it {}", names.front(), kUnless);
  return fmt::format("until the next sync with the team of its project, which shares it {}", kUnless);
}

}  // namespace

LearningPlacement explain_learning_space(const memory::settings::MemoryConfig& config, memory::ledger::Ledger& ledger,
                                         std::optional<memory::Space> space, const std::optional<std::string>& team,
                                         std::string_view text) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) memory::ledger::register_project(ledger, cwd);
  if (space == memory::Space::private_) {
    memory::share::keep_private(ledger, text);
    return {std::nullopt, false, std::string(kPrivate)};
  }
  if (space == memory::Space::team) return team_placement(team);
  using memory::settings::AgentFeature;
  const bool auto_share_off = (config.features_off & memory::settings::feature_bit(AgentFeature::auto_share)) != 0;
  return {std::nullopt, false, auto_share_off ? std::string(kPrivate) : shared_at_the_next_sync()};
}

}  // namespace qb::cli::commands
