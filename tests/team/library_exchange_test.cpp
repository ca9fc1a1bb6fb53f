#include "team/library_exchange.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "library/catalogue.hpp"
#include "library/indexing.hpp"
#include "library/search.hpp"
#include "library/worker_sync.hpp"
#include "memory/node_fake.hpp"
#include "memory/settings/config.hpp"
#include "memory/teamsync/worker_client.hpp"
#include "p2p/signature_text.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "team/admitted_join.hpp"
#include "team/append.hpp"
#include "team/collection_rights.hpp"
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
  with_team_lock(*a.teams, team, [&](TeamFile& file) { admitted_join(file.log, b.teams->key, link.grant, "Bob", a.teams->key); });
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

// Ann's team with Bob, then Cy and Dee joined as members; Bob's device holds the whole log.
struct Crew {
  ExchangeDevice a, b;
  std::string team = exchange_team(a, b);
  p2p::SecretKey cy = p2p::SecretKey::generate(), dee = p2p::SecretKey::generate();
  int minute = 0;

  Crew() {
    for (const auto& [key, name] : {std::pair{&cy, "Cy"}, std::pair{&dee, "Dee"}}) {
      const Grant grant = make_invite(*a.teams, team, Role::member, {cy.public_key(), {}, {}, {}}).grant;
      with_team_lock(*a.teams, team, [&](TeamFile& f) { admitted_join(f.log, *key, grant, name, a.teams->key); });
    }
    write_file_atomic(team_file_path(*b.teams, team), read_file(team_file_path(*a.teams, team)));
  }
  // A version of `collection` for the team, a minute later than the one made before, signed by `key`.
  library::Manifest version(const p2p::SecretKey& key, std::string collection, bool deleted) {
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
  }
};

// Bob holds Cy's collection. A newer version counts only when Cy or an admin signed it: another
// member's replacement or tombstone is dropped, Cy's own is stored, and so is Ann's (the admin),
// whose version Cy may then no longer replace. A collection Bob added himself and has not signed
// yet is his; one he removed here, its signer forgotten, anyone may bring back.
TEST(TeamLibraryExchange, OnlyTheCollectionsSignerOrAnAdminReplacesIt) {
  Crew crew;
  ExchangeDevice& a = crew.a;
  ExchangeDevice& b = crew.b;
  const std::string& team = crew.team;
  const p2p::SecretKey &cy = crew.cy, &dee = crew.dee;
  auto version = [&](const p2p::SecretKey& key, std::string collection, bool deleted) {
    return crew.version(key, std::move(collection), deleted);
  };
  const TeamState state = a.state(team);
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

  // Dee removed: no version she signs, of her own collection or a new one, is taken in any more,
  // though a teammate passes it on (a version names nothing of the log it saw).
  const library::Manifest dees = version(dee, "d", false);
  ASSERT_EQ(import_library(lib, team, state, {dees}, {}), 1u);
  remove_member(*a.teams, team, member_id(dee));
  const TeamState without_dee = a.state(team);
  for (const char* collection : {"d", "new"})
    EXPECT_EQ(import_library(lib, team, without_dee, {version(dee, collection, false)}, {}), 0u) << collection;
  EXPECT_EQ(library::stored_manifest(lib, "d")->sig, dees.sig);
}

// The same right for the versions the team's cloud worker lists (tests/fakes/fake_worker.mjs),
// where whoever holds a member token uploads anything: here Dee uploads every version, and Bob
// pulls after each. A signature counts only when its signer is a member of its team, a `by`
// without one not at all; an unsigned version changes only a collection whose maker nothing
// shows. A refused version is reported and asked about again at the next pull.
TEST(TeamCollectionRights, AVersionFromTheWorkerChangesACollectionOnlyWhenItsMakerOrAnAdminSignedIt) {
  Crew crew;
  ExchangeDevice& b = crew.b;
  const testing::TempDir worker_dir;
  testing::write_file(worker_dir / "worker.json",
                      Json{{"members",
                            {{"tok-b", {{"user", "bob"}, {"team", "t1"}, {"role", "member"}}},
                             {"tok-d", {{"user", "dee"}, {"team", "t1"}, {"role", "member"}}}}}}
                          .dump());
  memory::test::NodeFake worker("fake_worker.mjs", {(worker_dir / "worker.json").string()});
  auto settings_for = [&](const std::string& user, const std::string& token) {
    return memory::settings::config_from_env(worker_dir / user, worker_dir / user / ".env",
                                             {{"QB_MEMORY_WORKER_URL", worker.url("/")},
                                              {"QB_MEMORY_TOKEN", token},
                                              {"QB_USER_ID", user},
                                              {"QB_TEAM_ID", "t1"},
                                              {"QB_MEMORY_NET_TIMEOUT_SECS", "8"}});
  };
  const memory::teamsync::WorkerClient dees = memory::teamsync::worker_settings(settings_for("dee", "tok-d"));
  int uploads = 0;
  auto upload = [&](const library::Manifest& m) {
    const std::string text = library::manifest_text(m);
    return memory::teamsync::worker_put(dees,
                                        {{"kind", "collection"},
                                         {"collection", m.collection},
                                         {"name", fmt::format("v{:02}.json", ++uploads)},
                                         {"size", text.size()}},
                                        text);
  };
  library::Library lib = library::open_library(b.teams->library_home, settings_for("bob", "tok-b"));
  auto pull = [&] {
    const TeamCollectionRights rights([teams = b.teams] { return teams; });
    return library::pull_library(lib, rights);
  };

  // Cy's collection, and one of Bob's own, added here and uploaded unsigned.
  upload(crew.version(crew.cy, "c", false));
  ASSERT_EQ(pull().collections_updated, std::vector<std::string>{"c"});
  testing::write_file(b.dir / "mine" / "m.md", "Bob's own notes\n");
  library::add_folder(lib, (b.dir / "mine").string(), std::string("mine"), std::nullopt, crew.team);
  ASSERT_EQ(library::push_library(lib).collections, std::vector<std::string>{"mine"});

  const p2p::SecretKey stranger = p2p::SecretKey::generate();
  const std::string kNotTheirs = "only the member who made the collection or an admin of its team may change it";
  const std::string kNoMember = "the collection's signer is not a member of its team on this device";
  struct Case {
    std::string what;
    std::string collection;
    const p2p::SecretKey& signer;
    bool with_signature;
    bool deleted;
    std::string refusal;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"another member's replacement", "c", crew.dee, true, false, kNotTheirs},
      {"another member's tombstone", "c", crew.dee, true, true, kNotTheirs},
      {"an unsigned one naming the maker", "c", crew.cy, false, false, kNotTheirs},
      {"one signed by no member", "c", stranger, true, false, kNoMember},
      {"the maker's own", "c", crew.cy, true, false, ""},
      {"the admin's", "c", crew.a.teams->key, true, false, ""},
      {"the maker's, after the admin's", "c", crew.cy, true, false, kNotTheirs},
      {"the admin's tombstone", "c", crew.a.teams->key, true, true, ""},
      {"an unsigned one of a collection added here", "mine", crew.dee, false, false, kNotTheirs},
      {"the admin's of a collection added here", "mine", crew.a.teams->key, true, false, ""},
      {"an unsigned new collection", "w", crew.dee, false, false, ""},
      {"an unsigned one of that unsigned collection", "w", crew.cy, false, false, ""},
      {"a new collection signed by no member", "s", stranger, true, false, kNoMember},
  };
  std::string last_refused;
  for (const Case& c : cases) {
    library::Manifest sent = crew.version(c.signer, c.collection, c.deleted);
    if (!c.with_signature) sent.sig.reset();
    const std::optional<library::Manifest> before = library::stored_manifest(lib, c.collection);
    const std::string key = upload(sent);
    const library::LibrarySyncReport r = pull();
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.errors.empty()) << c.what << ": " << r.errors.front();
      EXPECT_EQ(c.deleted ? r.collections_removed : r.collections_updated, std::vector<std::string>{c.collection})
          << c.what;
      EXPECT_EQ(library::stored_manifest(lib, c.collection), sent) << c.what;
    } else {
      last_refused = key + ": " + c.refusal;
      EXPECT_EQ(r.errors, std::vector<std::string>{last_refused}) << c.what;
      EXPECT_TRUE(r.collections_updated.empty() && r.collections_removed.empty()) << c.what;
      EXPECT_EQ(library::stored_manifest(lib, c.collection), before) << c.what;
    }
  }
  EXPECT_EQ(pull().errors, std::vector<std::string>{last_refused});

  // Cy removed: her own collection's newer version, signed after, is hers no more.
  with_team_lock(*b.teams, crew.team,
                 [&](TeamFile& f) { append_entry(f.log, crew.a.teams->key, RemoveOp{member_id(crew.cy)}); });
  const std::string key = upload(crew.version(crew.cy, "c", false));
  EXPECT_EQ(pull().errors, (std::vector<std::string>{key + ": " + kNoMember, last_refused}));
}

}  // namespace
}  // namespace qb::team
