#include "team/library_exchange.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "library/catalogue.hpp"
#include "library/chunk_index.hpp"
#include "library/indexing.hpp"
#include "memory/settings/config.hpp"
#include "p2p/signature_text.hpp"
#include "platform/text/base64.hpp"
#include "team/collection_rights.hpp"
#include "team/summary.hpp"

namespace qb::team {

namespace {

using library::Manifest;

library::Manifest version_only(const VersionPair& v) {
  Manifest m;
  m.created_at = v.first;
  m.by = v.second;
  return m;
}

// This device is an active member of exactly one team, and it is `team`.
bool only_this_team(const Teams& teams, std::string_view team) {
  size_t count = 0;
  bool this_one = false;
  for (const TeamSummary& s : list_teams(teams)) {
    if (!s.role) continue;
    ++count;
    this_one = this_one || s.id == team;
  }
  return count == 1 && this_one;
}

bool belongs_to(const Manifest& m, std::string_view team) { return m.team == team && m.sig.has_value(); }

}  // namespace

library::Library open_team_library(const Teams& teams) {
  auto settings = memory::settings::config_from_env(teams.library_home, teams.library_home / ".env", {});
  return library::open_library(teams.library_home, std::move(settings));
}

std::string version_key(const Manifest& m) {
  return "p2p:" + m.collection + ":" + m.created_at + ":" + m.by.value_or("");
}

namespace {

// What this device holds of a team's library: its signed collections, and the versions of those
// removed here only, which teammates need not send again.
struct TeamHeld {
  std::vector<Manifest> collections;
  VersionMap removed_here;
};

// team_collections on a library already open: the steps of one exchange share it.
TeamHeld held_for_team(library::Library& lib, const Teams& teams, std::string_view team, const TeamState& state) {
  std::vector<Manifest> stored = library::all_manifests(lib);
  if (find_member(state, teams.id)) {
    std::optional<bool> only_team;  // asked only when a collection belongs to no team yet
    bool claimed = false;
    for (const Manifest& held : stored) {
      bool unclaimed = false;
      if (held.team) {
        unclaimed = *held.team == team && !held.sig;
      } else {
        if (!only_team) only_team = only_this_team(teams, team);
        unclaimed = *only_team;
      }
      // Only what was added here is signed as ours: a version taken from the worker or from a
      // teammate has no source on this device.
      if (!unclaimed || !library::collection_source(lib, held.collection)) continue;
      Manifest m = held;
      m.team = std::string(team);
      m.by = teams.id;
      m.sig = p2p::signature_text(teams.key, library::manifest_bytes_to_sign(m));
      library::upsert_collection(lib, m, std::nullopt, false, version_key(m));
      claimed = true;
    }
    if (claimed) stored = library::all_manifests(lib);  // as stored, signatures and all
  }
  TeamHeld out;
  for (Manifest& m : stored) {
    if (belongs_to(m, team)) out.collections.push_back(std::move(m));
    else if (m.team == team && library::removed_here_only(m)) out.removed_here[m.collection] = VersionPair{m.created_at, m.by};
  }
  return out;
}

}  // namespace

std::vector<Manifest> team_collections(const Teams& teams, std::string_view team, const TeamState& state) {
  library::Library lib = open_team_library(teams);
  return held_for_team(lib, teams, team, state).collections;
}

namespace {

// library_inventory of what held_for_team gave.
std::pair<VersionMap, std::vector<std::string>> inventory_of(library::Library& lib, const TeamHeld& team_held) {
  std::set<std::string> held;
  VersionMap versions = team_held.removed_here;
  for (const Manifest& m : team_held.collections) {
    for (const auto& f : m.files)
      if (f.indexed && !held.contains(f.sha256) && library::index_state(lib, f.sha256) == library::IndexState::Indexed)
        held.insert(f.sha256);
    versions[m.collection] = VersionPair{m.created_at, m.by};
  }
  return {std::move(versions), std::vector<std::string>(held.begin(), held.end())};
}

// answer_library from the team's collections as held_for_team gave them (taken).
std::pair<std::vector<Manifest>, std::vector<LibIndex>> answer_from(library::Library& lib,
                                                                    std::vector<Manifest> collections,
                                                                    const VersionMap& their_versions,
                                                                    const std::vector<std::string>& their_indexes) {
  std::set<std::string> they_hold(their_indexes.begin(), their_indexes.end());
  std::vector<Manifest> kept;
  size_t manifest_bytes = 0;
  for (Manifest& m : collections) {
    auto theirs = their_versions.find(m.collection);
    if (theirs != their_versions.end() && !library::manifest_is_newer(m, version_only(theirs->second))) continue;
    const size_t size = library::manifest_text(m).size();
    if (!kept.empty() && manifest_bytes + size > kCollectionBudget) break;  // the next sync takes the rest
    manifest_bytes += size;
    kept.push_back(std::move(m));
  }
  std::vector<LibIndex> indexes;
  size_t total = 0;
  bool full = false;
  for (const Manifest& m : kept) {
    for (const auto& f : m.files) {
      if (full) break;
      if (!f.indexed || they_hold.contains(f.sha256)) continue;
      they_hold.insert(f.sha256);  // sent once per answer
      auto chunks = library::chunks_of(lib, f.sha256);
      if (chunks.empty()) continue;
      std::string gz = library::build_index_gz(chunks);
      if (total + gz.size() > kIndexBudget) {
        full = true;
        break;
      }
      total += gz.size();
      indexes.emplace_back(f.sha256, base64_encode(gz));
    }
  }
  return {std::move(kept), std::move(indexes)};
}

}  // namespace

std::pair<VersionMap, std::vector<std::string>> library_inventory(library::Library& lib, const Teams& teams,
                                                                  std::string_view team, const TeamState& state) {
  return inventory_of(lib, held_for_team(lib, teams, team, state));
}

std::pair<std::vector<Manifest>, std::vector<LibIndex>> answer_library(library::Library& lib, const Teams& teams,
                                                                       std::string_view team, const TeamState& state,
                                                                       const VersionMap& their_versions,
                                                                       const std::vector<std::string>& their_indexes) {
  return answer_from(lib, held_for_team(lib, teams, team, state).collections, their_versions, their_indexes);
}

LibraryAnswer answer_library_and_inventory(library::Library& lib, const Teams& teams, std::string_view team,
                                           const TeamState& state, const VersionMap& their_versions,
                                           const std::vector<std::string>& their_indexes) {
  TeamHeld held = held_for_team(lib, teams, team, state);
  LibraryAnswer out;
  std::tie(out.have, out.have_indexes) = inventory_of(lib, held);
  std::tie(out.collections, out.indexes) = answer_from(lib, std::move(held.collections), their_versions, their_indexes);
  return out;
}

size_t import_library(library::Library& lib, std::string_view team, const TeamState& state,
                      std::vector<Manifest> manifests, std::vector<LibIndex> indexes) {
  std::vector<const Manifest*> stored;
  for (Manifest& m : manifests) {
    if (!m.team || !m.by || *m.team != team) continue;
    // A version names nothing of the log it saw, so a removal of its signer (which it cannot
    // follow) wins over it: only an active member's version is taken in.
    const Member* signer = find_member(state, *m.by);
    if (!signer) continue;
    try {
      library::check_manifest(m);
    } catch (const Error&) {
      continue;
    }
    if (!library::verify_manifest(m)) continue;
    // Judged against what is stored, a removed collection included, so an older version never
    // brings a removed one back.
    if (auto current = library::stored_manifest(lib, m.collection);
        current && (!library::manifest_is_newer(m, *current) ||
                    !may_replace(lib, *current, m, current->team == team ? &state : nullptr)))
      continue;
    m.author = signer->name;
    library::upsert_collection(lib, m, std::nullopt, false, version_key(m));
    stored.push_back(&m);
  }
  if (indexes.empty()) return stored.size();
  // Only indexes of files in the collections just stored are taken.
  std::set<std::string> accepted;
  for (const Manifest* m : stored)
    for (const auto& f : m->files) accepted.insert(f.sha256);
  for (auto& [hash, data] : indexes) {
    if (!library::is_sha256_hex(hash) || !accepted.contains(hash)) continue;
    std::vector<library::Chunk> chunks;
    try {
      auto bytes = base64_decode(data);
      if (!bytes) continue;
      chunks = library::import_index(*bytes);
    } catch (const Error&) {
      continue;
    }
    library::store_chunks(lib, hash, chunks);
  }
  return stored.size();
}

}  // namespace qb::team
