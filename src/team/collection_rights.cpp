#include "team/collection_rights.hpp"

#include <filesystem>
#include <utility>

#include "library/catalogue.hpp"

namespace qb::team {

namespace {

using library::Manifest;

// The member a version counts as signed by: its `by`, only with a signature.
const std::string* signer_of(const Manifest& m) { return m.sig && m.by ? &*m.by : nullptr; }

}  // namespace

bool may_replace(library::Library& lib, const Manifest& held, const Manifest& incoming, const TeamState* held_team) {
  const std::string* signer = signer_of(incoming);
  const Member* member = signer && held_team && incoming.team == held.team ? find_member(*held_team, *signer) : nullptr;
  const bool admin = member && member->role == Role::admin;
  if (const std::string* maker = signer_of(held)) return (signer && *signer == *maker) || admin;
  return admin || !library::collection_source(lib, held.collection);
}

TeamCollectionRights::TeamCollectionRights(std::function<std::shared_ptr<const Teams>()> open_teams)
    : open_teams_(std::move(open_teams)) {}

std::optional<std::string> TeamCollectionRights::refusal(library::Library& lib, const std::optional<Manifest>& held,
                                                         const Manifest& incoming) const {
  const TeamState* team = nullptr;
  if (signer_of(incoming)) {
    team = state_of(incoming.team);
    if (!team || !find_member(*team, *incoming.by))
      return "the collection's signer is not a member of its team on this device";
  }
  // Only an admin of the held version's team, signing for that team, may stand in for its maker.
  if (held && !may_replace(lib, *held, incoming, incoming.team == held->team ? team : nullptr))
    return "only the member who made the collection or an admin of its team may change it";
  return std::nullopt;
}

const TeamState* TeamCollectionRights::state_of(const std::optional<std::string>& team) const {
  if (!team || !is_team_id(*team)) return nullptr;
  if (auto known = states_.find(*team); known != states_.end()) return known->second ? &*known->second : nullptr;
  if (!opened_) {
    teams_ = open_teams_();
    opened_ = true;
  }
  std::optional<TeamState> state;
  // A team file that is there but cannot be read fails the judgement rather than hiding the team.
  if (teams_ && std::filesystem::exists(team_file_path(*teams_, *team))) state = apply_log(load_team(*teams_, *team).log);
  const auto stored = states_.emplace(*team, std::move(state)).first;
  return stored->second ? &*stored->second : nullptr;
}

}  // namespace qb::team
