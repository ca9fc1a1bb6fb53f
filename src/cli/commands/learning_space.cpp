#include "cli/commands/learning_space.hpp"

#include <filesystem>
#include <system_error>

#include "memory/projects.hpp"
#include "memory/share/learning_marks.hpp"
#include "platform/error.hpp"

namespace qb::cli::commands {

namespace {

constexpr std::string_view kPrivate = "private: stays on this machine";

// Choosing among the user's teams stands on the team commands, which are not in this build.
LearningPlacement team_placement(const std::optional<std::string>& /*team*/) {
  throw Error("recording a learning for a team (`--space team`) is not available yet: the team commands are not built");
}

}  // namespace

LearningPlacement explain_learning_space(const memory::settings::MemoryConfig& config, memory::ledger::Ledger& ledger,
                                         std::optional<memory::Space> space, const std::optional<std::string>& team,
                                         std::string_view text) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) memory::register_project(ledger, cwd);
  if (space == memory::Space::private_) {
    memory::share::keep_private(ledger, text);
    return {std::nullopt, false, std::string(kPrivate)};
  }
  if (space == memory::Space::team) return team_placement(team);
  using memory::settings::AgentFeature;
  const bool auto_share_off = (config.features_off & memory::settings::feature_bit(AgentFeature::auto_share)) != 0;
  return {std::nullopt, false,
          auto_share_off ? std::string(kPrivate)
                         : "syncs with your team, unless it is from a personal task (home folder or agent task) or "
                           "you are in no team"};
}

}  // namespace qb::cli::commands
