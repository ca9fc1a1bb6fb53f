// Who may change a team's shared collection: the member who made it, or an admin of its team.
// One rule, for the versions teammates hand over (library_exchange) and for those the team's
// cloud worker lists (TeamCollectionRights, which the library's pull asks).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "library/collection_rights.hpp"
#include "team/replay.hpp"
#include "team/store.hpp"

namespace qb::team {

// Whether `incoming`, a newer version of the collection, may take the place of `held`, the one
// stored here. A version counts as signed by its `by` only when it carries a signature (which the
// caller verified). The held version's signer may replace it, and so may an active admin of the
// held version's team in a version for that same team; `held_team` is that team's state as
// folded here, or null when this device holds no such team. A collection added here and not
// signed yet counts as this device's, so only an admin replaces it; an unsigned one from
// elsewhere, whose maker nothing shows, anyone's.
bool may_replace(library::Library& lib, const library::Manifest& held, const library::Manifest& incoming,
                 const TeamState* held_team);

// The rule above for the collections the cloud worker lists, judged by this device's team files.
// A signed version must also be signed by an active member of its own team here, as a
// teammate's must: a version names nothing of the log it saw, so a removal of its signer wins
// over it (docs/team-log.md). An unsigned one is nobody's, so it changes only collections that
// are nobody's here either. Each team's file is read and folded once per object: make one for each
// command, and use it from one thread.
class TeamCollectionRights final : public library::CollectionRights {
 public:
  // `open_teams` gives this device's teams, or null when teams are off for this run. It is called
  // at the first signed version, so an unsigned pull opens nothing.
  explicit TeamCollectionRights(std::function<std::shared_ptr<const Teams>()> open_teams);

  // "the collection's signer is not a member of its team on this device", "only the member who
  // made the collection or an admin of its team may change it"; throws what opening the teams or
  // reading a team file that is there throws.
  std::optional<std::string> refusal(library::Library& lib, const std::optional<library::Manifest>& held,
                                     const library::Manifest& incoming) const override;

 private:
  // Null for no team or one this device does not hold.
  const TeamState* state_of(const std::optional<std::string>& team) const;

  std::function<std::shared_ptr<const Teams>()> open_teams_;
  mutable std::shared_ptr<const Teams> teams_;
  mutable bool opened_ = false;
  mutable std::map<std::string, std::optional<TeamState>, std::less<>> states_;
};

}  // namespace qb::team
