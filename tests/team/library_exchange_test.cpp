#include "team/library_exchange.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "library/catalogue.hpp"
#include "library/indexing.hpp"
#include "library/search.hpp"
#include "p2p/signature_text.hpp"
#include "platform/fs/files.hpp"
#include "team/append.hpp"
#include "team/membership.hpp"
#include "team/signatures.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

namespace fs = std::filesystem;

// A device with its own data folder and library.
struct ExchangeDevice {
  testing::TempDir dir;
  std::shared_ptr<Teams> teams = open_teams(dir.path(), dir.path() / "ledger.db");
  ExchangeDevice() { teams->library_home = dir.path() / "library"; }
  TeamState state(const std::string& team) const { return apply_log(load_team(*teams, team).log); }
  library::Library lib() const { return open_team_library(*teams); }
};

// A creates a team as "Ann"; B joins as "Bob" and holds a copy of the log.
std::string exchange_team(ExchangeDevice& a, ExchangeDevice& b) {
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  const p2p::EndpointAddr addr{p2p::SecretKey::generate().public_key(), {}, {}, {}};
  const Link link = make_invite(*a.teams, team, Role::member, addr);
  with_team_lock(*a.teams, team, [&](TeamFile& file) { append_entry(file.log, b.teams->key, JoinOp{link.grant, "Bob"}); });
  write_file_atomic(team_file_path(*b.teams, team), read_file(team_file_path(*a.teams, team)));
  return team;
}

TEST(TeamLibraryExchange, OwnCollectionsAreSignedSentWithTheirIndexesAndStoredUnderTheSignersName) {
  ExchangeDevice a, b;
  const std::string team = exchange_team(a, b);
  testing::write_file(a.dir / "docs" / "guide.md", "How the release train leaves the station.\n");
  testing::write_file(a.dir / "docs" / "copy.md", "How the release train leaves the station.\n");
  {
    auto lib = a.lib();
    library::add_folder(lib, (a.dir / "docs").string(), std::nullopt, std::nullopt, std::nullopt);
    // A version taken from elsewhere (no source here) is never signed as this device's.
    library::Manifest pulled = *library::collection_manifest(lib, "docs");
    pulled.collection = "pulled";
    pulled.team = team;
    library::upsert_collection(lib, pulled, std::nullopt, false, std::string("k"));
  }

  auto lib_a = a.lib();
  auto lib_b = b.lib();
  auto [versions, held] = library_inventory(lib_b, *b.teams, team, b.state(team));
  EXPECT_TRUE(versions.empty());
  auto [sent, indexes] = answer_library(lib_a, *a.teams, team, a.state(team), versions, held);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].collection, "docs");
  EXPECT_EQ(sent[0].by, a.teams->id);
  EXPECT_TRUE(library::verify_manifest(sent[0]));
  EXPECT_EQ(indexes.size(), 1u);  // two files, one content: its index goes once

  library::Manifest forged = sent[0];
  forged.collection = "forged";
  EXPECT_EQ(import_library(lib_b, team, b.state(team), {sent[0], forged}, indexes), 1u);
  const library::Manifest stored = *library::collection_manifest(lib_b, "docs");
  EXPECT_EQ(stored.author, "Ann");
  EXPECT_EQ(library::collection_manifest(lib_b, "forged"), std::nullopt);
  EXPECT_EQ(library::index_state(lib_b, stored.files[0].sha256), library::IndexState::Indexed);
  EXPECT_FALSE(library::search_library(lib_b, "release train", 5, std::nullopt).empty());

  // B now holds that version: nothing more to send, and B does not re-sign it as its own.
  auto [versions_b, held_b] = library_inventory(lib_b, *b.teams, team, b.state(team));
  EXPECT_EQ(versions_b.at("docs").second, a.teams->id);
  EXPECT_EQ(held_b.size(), 1u);
  auto [again, again_indexes] = answer_library(lib_a, *a.teams, team, a.state(team), versions_b, held_b);
  EXPECT_TRUE(again.empty());
  EXPECT_TRUE(again_indexes.empty());
  // An older version never replaces the stored one.
  library::Manifest older = sent[0];
  older.created_at = "2000-01-01T00:00:00.000Z";
  older.sig = p2p::signature_text(a.teams->key, library::manifest_bytes_to_sign(older));
  EXPECT_EQ(import_library(lib_b, team, b.state(team), {older}, {}), 0u);
}

TEST(TeamLibraryExchange, StrangersUnsafePathsAndForeignIndexesAreDropped) {
  ExchangeDevice a, b;
  const std::string team = exchange_team(a, b);
  const p2p::SecretKey stranger = p2p::SecretKey::generate();
  auto signed_by = [&](const p2p::SecretKey& key, std::string path) {
    library::Manifest m;
    m.collection = "c";
    m.title = "t";
    m.author = "x";
    m.created_at = "2026-01-01T00:00:00.000Z";
    m.model = "minilm-l6";
    m.files = {{std::move(path), std::string(64, 'a'), 1, true}};
    m.team = team;
    m.by = member_id(key);
    m.sig = p2p::signature_text(key, library::manifest_bytes_to_sign(m));
    return m;
  };
  const TeamState state = b.state(team);
  auto lib = b.lib();
  EXPECT_EQ(import_library(lib, team, state, {signed_by(stranger, "a.md")}, {}), 0u);
  EXPECT_EQ(import_library(lib, team, state, {signed_by(a.teams->key, "../a.md")}, {}), 0u);
  library::Manifest other_team = signed_by(a.teams->key, "a.md");
  other_team.team = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(import_library(lib, team, state, {other_team}, {}), 0u);
  // An index for a file of no collection stored in this call is not taken.
  EXPECT_EQ(import_library(lib, team, state, {}, {{std::string(64, 'b'), "AAAA"}}), 0u);
  EXPECT_TRUE(library::all_manifests(lib).empty());
  EXPECT_EQ(library::index_state(lib, std::string(64, 'b')), library::IndexState::Absent);
}

// Bob holds Cy's collection. A newer version counts only when Cy or an admin signed it: another
// member's replacement or tombstone is dropped, Cy's own is stored, and so is Ann's (the admin),
// whose version Cy may then no longer replace. A collection Bob added himself and has not signed
// yet is his; one he removed here, its signer forgotten, anyone may bring back.
TEST(TeamLibraryExchange, OnlyTheCollectionsSignerOrAnAdminReplacesIt) {
  ExchangeDevice a, b;
  const std::string team = exchange_team(a, b);
  const p2p::SecretKey cy = p2p::SecretKey::generate(), dee = p2p::SecretKey::generate();
  for (const auto& [key, name] : {std::pair{&cy, "Cy"}, std::pair{&dee, "Dee"}}) {
    const Grant grant = make_invite(*a.teams, team, Role::member, {cy.public_key(), {}, {}, {}}).grant;
    with_team_lock(*a.teams, team, [&](TeamFile& f) { append_entry(f.log, *key, JoinOp{grant, name}); });
  }
  const TeamState state = a.state(team);
  int minute = 0;
  auto version = [&](const p2p::SecretKey& key, std::string collection, bool deleted) {
    library::Manifest m;
    m.collection = std::move(collection);
    m.title = "t";
    m.author = "x";
    m.created_at = fmt::format("2999-01-01T00:{:02}:00.000Z", ++minute);
    m.model = "minilm-l6";
    m.deleted = deleted;
    if (!deleted) m.files = {{"a.md", std::string(64, 'a'), 1, false}};
    m.team = team;
    m.by = member_id(key);
    m.sig = p2p::signature_text(key, library::manifest_bytes_to_sign(m));
    return m;
  };
  auto lib = b.lib();
  ASSERT_EQ(import_library(lib, team, state, {version(cy, "c", false)}, {}), 1u);
  struct Case {
    std::string what;
    const p2p::SecretKey& signer;
    bool deleted;
    size_t stored;
  };
  const std::vector<Case> cases = {
      {"another member's replacement", dee, false, 0},
      {"another member's tombstone", dee, true, 0},
      {"the signer's own", cy, false, 1},
      {"the admin's", a.teams->key, false, 1},
      {"the former signer's, after the admin's", cy, false, 0},
      {"the admin's tombstone", a.teams->key, true, 1},
  };
  for (const Case& c : cases) {
    const library::Manifest sent = version(c.signer, "c", c.deleted);
    EXPECT_EQ(import_library(lib, team, state, {sent}, {}), c.stored) << c.what;
    if (c.stored) EXPECT_EQ(library::stored_manifest(lib, "c")->sig, sent.sig) << c.what;
  }

  testing::write_file(b.dir / "mine" / "m.md", "Bob's own notes\n");
  library::add_folder(lib, (b.dir / "mine").string(), std::nullopt, std::nullopt, team);
  EXPECT_FALSE(library::stored_manifest(lib, "mine")->by);
  EXPECT_EQ(import_library(lib, team, state, {version(dee, "mine", false)}, {}), 0u);
  ASSERT_EQ(import_library(lib, team, state, {version(cy, "c2", false)}, {}), 1u);
  library::remove_collection(lib, "c2");
  EXPECT_EQ(import_library(lib, team, state, {version(dee, "c2", false)}, {}), 1u);
}

}  // namespace
}  // namespace qb::team
