// The command line's pulls from the team memory worker (tests/fakes/fake_worker.mjs) judge each
// version by the teams of the data folder: `qb library sync` and the memory worker's pull both
// refuse a member's version of another member's collection.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "library/catalogue.hpp"
#include "library/library.hpp"
#include "memory/node_fake.hpp"
#include "memory/settings/config.hpp"
#include "memory/teamsync/worker_client.hpp"
#include "p2p/signature_text.hpp"
#include "platform/json/json.hpp"
#include "team/admitted_join.hpp"
#include "team/append.hpp"
#include "team/membership.hpp"
#include "team/signatures.hpp"
#include "testing/testing.hpp"

namespace qb::cli {
namespace {

namespace fs = std::filesystem;

// The library starts with Cy's version while the worker offers Dee's, and after each pull the
// stored manifest must still equal Cy's. Each pull must also report the version it passed over, so
// a pull that found nothing on the worker would fail here too.
TEST(LibraryRights, BothPullsOfTheCommandLineRefuseAMembersVersionOfAnothersCollection) {
  qb::testing::TempDir tmp;
  const fs::path data = tmp / "data", mem = tmp / "mem", lib_home = tmp / "lib";
  // The fake worker knows one token, tok-b, as bob in team t1 with the role of member. The
  // settings further down must carry the same three values.
  qb::testing::write_file(tmp / "worker.json",
                          Json{{"members", {{"tok-b", {{"user", "bob"}, {"team", "t1"}, {"role", "member"}}}}}}.dump());
  memory::test::NodeFake worker("fake_worker.mjs", {(tmp / "worker.json").string()});

  // Bob's team, which Cy and Dee joined as members; Bob's library holds Cy's collection.
  const std::shared_ptr<team::Teams> teams = team::open_teams(data, tmp / "ledger.db");
  const std::string crew = team::create_team(*teams, "Crew", "Bob").id;
  const p2p::SecretKey cy = p2p::SecretKey::generate(), dee = p2p::SecretKey::generate();
  for (const auto& [key, name] : {std::pair{&cy, "Cy"}, std::pair{&dee, "Dee"}}) {
    const team::Grant grant = team::make_invite(*teams, crew, team::Role::member, {cy.public_key(), {}, {}, {}}).grant;
    team::with_team_lock(*teams, crew, [&](team::TeamFile& f) { team::admitted_join(f.log, *key, grant, name, teams->key); });
  }
  // Builds a signed manifest of collection "c" for the crew. Two results differ only in the
  // signer, the date and the signature; title and author stay Cy's, so only `by` and `sig` tell
  // whose version it is.
  auto version = [&](const p2p::SecretKey& key, const std::string& at) {
    library::Manifest m;
    m.collection = "c";
    m.title = "Cy's notes";
    m.author = "cy";
    m.created_at = at;
    m.model = "minilm-l6";
    m.files = {{"a.md", std::string(64, 'a'), 1, false}};
    m.team = crew;
    m.by = team::member_id(key);
    // Signing comes last because the signature is made over the manifest's own bytes: a field
    // changed afterwards would no longer match it.
    m.sig = p2p::signature_text(key, library::manifest_bytes_to_sign(m));
    return m;
  };
  const library::Manifest cys = version(cy, "2999-01-01T00:00:00.000Z");
  memory::settings::SettingsMap settings = {{"QB_MEMORY_WORKER_URL", worker.url("/")},
                                            {"QB_MEMORY_TOKEN", "tok-b"},
                                            {"QB_USER_ID", "bob"},
                                            {"QB_TEAM_ID", "t1"}};
  {
    // The block closes this library before the program under test opens the same folder.
    library::Library lib = library::open_library(lib_home, memory::settings::config_from_env(mem, mem / ".env", {}));
    library::upsert_collection(lib, cys, std::nullopt, false, std::string("k"));
  }
  // Dee's replacement, uploaded with the team's one member token.
  const library::Manifest dees = version(dee, "2999-01-02T00:00:00.000Z");
  const std::string text = library::manifest_text(dees);
  // The returned key is kept because the sync's error line names the refused version by it. The
  // declared size is that of the very text sent.
  const std::string key = memory::teamsync::worker_put(
      memory::teamsync::worker_settings(memory::settings::config_from_env(mem, mem / ".env", settings)),
      Json{{"kind", "collection"}, {"collection", "c"}, {"name", "v.json"}, {"size", text.size()}}, text);

  qb::testing::ProcessOptions o;
  o.env["QB_MEMORY_HOME"] = mem.string();
  o.env["QB_LIBRARY_HOME"] = lib_home.string();
  o.env["HOME"] = (tmp / "home").string();
  // The child processes get the same worker settings as the upload above, so they look where Dee's
  // version was put.
  for (const auto& [name, value] : settings) o.env[name] = value;
  o.env["QB_EXE"] = (tmp / "no-exe").string();
  o.env["LLM_API_KEY"] = std::nullopt;
  // Opens the library afresh on each call, so the answer is what the finished child left on disk
  // and not a copy held in memory.
  auto held = [&] {
    library::Library lib = library::open_library(lib_home, memory::settings::config_from_env(mem, mem / ".env", {}));
    return library::stored_manifest(lib, "c");
  };

  auto r = qb::testing::run_qb({"memory", "worker", "--phase", "start"}, data, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(qb::testing::read_file(mem / "memory.log")
                .find("library: pushed [], 0 queued; synced 1 version(s), updated [], 0 index(es)\n"),
            std::string::npos);
  EXPECT_EQ(held(), cys);
  // The version is listed again although the worker's pull has already seen and refused it. A
  // refusal is reported in the output, while the exit status stays 0.
  r = qb::testing::run_qb({"library", "sync"}, data, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Synced: 1 version(s) listed; updated []; removed []; 0 index(es) downloaded\n"
                               "  error: {}: only the member who made the collection or an admin of its team may "
                               "change it\n",
                               key));
  EXPECT_EQ(held(), cys);
}

}  // namespace
}  // namespace qb::cli
