// The library side of a team sync: this device's collections claimed and signed for the team,
// what each side holds (collection versions and chunk indexes), what the other side lacks within
// a size budget, and the checked import of what a teammate sent.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/library.hpp"
#include "library/manifest.hpp"
#include "team/replay.hpp"
#include "team/store.hpp"
#include "team/wire.hpp"

namespace qb::team {

// Encoded indexes one answer carries at most; the rest wait for the next sync.
inline constexpr size_t kIndexBudget = 24u << 20;
// Manifest text one answer carries at most (at least one collection always goes), so that an
// answer with its indexes stays well inside one message.
inline constexpr size_t kCollectionBudget = 16u << 20;

// The library named by the team context, with default memory settings (nothing from the
// environment; `.env` in that folder).
library::Library open_team_library(const Teams& teams);
// "p2p:{collection}:{created_at}:{by or empty}".
std::string version_key(const library::Manifest& manifest);
// Claims and signs this device's own collections (added here, not yet signed) for the team when
// it is an active member, then lists the team's signed collections by id.
std::vector<library::Manifest> team_collections(const Teams& teams, std::string_view team, const TeamState& state);
// The functions below work on the team's library as the caller opened it (open_team_library),
// so that the steps of one exchange share one open.

// Collection id -> version (a collection removed here only counts as held at the version it
// removed: teammates need not send it again), and the hashes whose index this device holds.
std::pair<VersionMap, std::vector<std::string>> library_inventory(library::Library& lib, const Teams& teams,
                                                                  std::string_view team, const TeamState& state);
// The collections the other side lacks or holds older, and the indexes of their files it lacks
// (hash, base64 of the gzip index), within the budgets.
std::pair<std::vector<library::Manifest>, std::vector<LibIndex>> answer_library(
    library::Library& lib, const Teams& teams, std::string_view team, const TeamState& state, const VersionMap& their_versions,
    const std::vector<std::string>& their_indexes);
// What a library request is answered with: answer_library's and library_inventory's results from
// one open library and one reading of the team's collections.
struct LibraryAnswer {
  std::vector<library::Manifest> collections;
  std::vector<LibIndex> indexes;
  VersionMap have;
  std::vector<std::string> have_indexes;
};
LibraryAnswer answer_library_and_inventory(library::Library& lib, const Teams& teams, std::string_view team,
                                           const TeamState& state, const VersionMap& their_versions,
                                           const std::vector<std::string>& their_indexes);
// Stores the received collections that pass every check (signed by an active member of this
// team, valid ids, hashes and paths, a good signature, newer than the stored one, and signed by
// the stored one's signer or an active admin of its team) with the signer's name as author, then
// the indexes of their files. Returns how many collections were stored.
size_t import_library(library::Library& lib, std::string_view team, const TeamState& state,
                      std::vector<library::Manifest> manifests, std::vector<LibIndex> indexes);

}  // namespace qb::team
