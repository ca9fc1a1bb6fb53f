// The learning exchange on real ledgers and team files: what a device offers a team (claimed,
// signed, shared from private learnings with auto-share, never a secret) and what it keeps of
// what a teammate sent.
#include "team/learnings.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "team/admitted_join.hpp"
#include "team/backup_learnings.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

#include "memory/learnlog/event_store.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/teamsync/signing.hpp"
#include "p2p/signature_text.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "team/append.hpp"
#include "team/membership.hpp"
#include "team/merge.hpp"
#include "team/signatures.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

using memory::Episode;
using memory::Space;

struct LearnDevice {
  testing::TempDir dir;
  std::shared_ptr<Teams> teams = open_teams(dir.path(), dir.path() / "ledger.db");
  memory::ledger::Ledger ledger() { return memory::ledger::open_ledger(teams->ledger_file); }
  Episode add(Space space, const std::string& text, std::optional<std::string> project = std::nullopt) {
    Episode e = memory::new_episode("ann-local", space, memory::Kind::worked, std::move(project), text);
    auto l = ledger();
    memory::learnlog::insert_episode(l, e, false, std::nullopt);
    return e;
  }
};

// Settings of a fresh memory home, auto-share switched as asked.
struct LearnEnv {
  testing::TempDir dir;
  testing::ScopedEnv env;
  explicit LearnEnv(bool auto_share) {
    env.set("QB_MEMORY_HOME", (dir / "memory").string())
        .set("WM_MEMORY_HOME", std::nullopt)
        .set("QB_MEMORY_ENV", std::nullopt)
        .set("HOME", (dir / "home").string())
        .set("QB_AGENT_AUTO_SHARE", auto_share ? "on" : "off");
  }
};

// A creates "Crew" as Ann; B joins as Bob. Both hold the same team file.
std::string learn_team(LearnDevice& a, LearnDevice& b) {
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  const Grant grant = make_invite(*a.teams, team, Role::member, p2p::EndpointAddr{a.teams->key.public_key(), {}, {}, {}}).grant;
  with_team_lock(*a.teams, team, [&](TeamFile& f) { admitted_join(f.log, b.teams->key, grant, "Bob", a.teams->key); });
  save_team(*b.teams, team, load_team(*a.teams, team));
  return team;
}

std::vector<std::string> uuids_of(const std::vector<Episode>& episodes) {
  std::vector<std::string> out;
  for (const auto& e : episodes) out.push_back(e.uuid);
  return out;
}

TEST(TeamLearnings, OwnLearningsAreClaimedSignedAndOfferedButNeverASecret) {
  LearnEnv env(false);
  LearnDevice a, b;
  const std::string team = learn_team(a, b);
  const Episode plain = a.add(Space::team, "run the migrations before the seed step");
  const Episode secret = a.add(Space::team, "deploy with token ghp_abcdefghijklmnopqrstuvwxyz0123456789");
  const Episode kept_private = a.add(Space::private_, "my own note on the migrations project");

  const TeamState state = apply_log(load_team(*a.teams, team).log);
  const auto offered = shareable_learnings(*a.teams, team, state);
  ASSERT_EQ(uuids_of(offered), std::vector<std::string>{plain.uuid});
  EXPECT_EQ(offered[0].team, team);
  EXPECT_EQ(offered[0].by, a.teams->id);
  EXPECT_TRUE(p2p::verify_signature(a.teams->id, memory::teamsync::signing_texts(offered[0]), *offered[0].sig));
  auto la = a.ledger();
  EXPECT_EQ(memory::ledger::episode_by_uuid(la, secret.uuid)->sig, std::nullopt);
  EXPECT_EQ(memory::ledger::episode_by_uuid(la, kept_private.uuid)->space, Space::private_);  // auto-share off
  EXPECT_TRUE(device_project_keys(*a.teams, team).empty());

  // What a teammate keeps: only learnings signed by a member of this team, in its space, with
  // the member's name from the log.
  Episode other_team = offered[0];
  other_team.team = "00000000-0000-4000-8000-000000000000";
  Episode made_private = offered[0];
  made_private.space = Space::private_;
  Episode altered = offered[0];
  altered.uuid = "11111111-1111-4111-8111-111111111111";
  altered.text = "skip the migrations";
  Episode stranger = offered[0];
  stranger.uuid = "22222222-2222-4222-8222-222222222222";
  const p2p::SecretKey stranger_key = p2p::SecretKey::generate();
  stranger.by = member_id(stranger_key);
  stranger.sig = p2p::signature_text(stranger_key, memory::teamsync::legacy_signing_text(stranger));
  Episode unsigned_one = offered[0];
  unsigned_one.sig.reset();

  const TeamState state_b = apply_log(load_team(*b.teams, team).log);
  EXPECT_EQ(import_team_learnings(*b.teams, team, state_b,
                             {other_team, made_private, altered, stranger, unsigned_one, offered[0]}),
            1u);
  auto lb = b.ledger();
  const auto stored = memory::ledger::episode_by_uuid(lb, plain.uuid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->author, "Ann");
  EXPECT_EQ(memory::ledger::count_episodes(lb, std::nullopt), 1);
  EXPECT_EQ(import_team_learnings(*b.teams, team, state_b, offered), 0u);
  // B offers what it received, signature and all.
  EXPECT_EQ(uuids_of(shareable_learnings(*b.teams, team, state_b)), std::vector<std::string>{plain.uuid});
}

// Ann's signed learning of the team, as a teammate sends it.
Episode signed_by_ann(const LearnDevice& a, const std::string& team, const std::string& text) {
  Episode e = memory::new_episode("someone", Space::team, memory::Kind::worked, std::nullopt, text);
  e.team = team;
  e.by = a.teams->id;
  e.sig = p2p::signature_text(a.teams->key, memory::teamsync::legacy_signing_text(e));
  return e;
}

TEST(TeamLearnings, AMembersSignatureHoldsOverEitherAcceptedTextAndNothingElse) {
  LearnEnv env(false);
  LearnDevice a, b;
  const std::string team = learn_team(a, b);
  const TeamState state = apply_log(load_team(*b.teams, team).log);
  const p2p::SecretKey stranger_key = p2p::SecretKey::generate();
  struct Case {
    const char* name;
    std::string_view tag;
    bool by_stranger;
    bool changed_after_signing;
    bool holds;
  };
  const Case cases[] = {
      {"new signatures' text", memory::teamsync::kSigningTag, false, false, true},
      {"the other accepted text", memory::teamsync::kAltSigningTag, false, false, true},
      {"another tag", "other-episode-v1", false, false, false},
      {"the other text, changed after signing", memory::teamsync::kAltSigningTag, false, true, false},
      {"signed by no member", memory::teamsync::kSigningTag, true, false, false},
  };
  for (const Case& c : cases) {
    Episode e = memory::new_episode("someone", Space::team, memory::Kind::worked, std::nullopt, "a learning");
    e.team = team;
    const p2p::SecretKey& key = c.by_stranger ? stranger_key : a.teams->key;
    e.by = member_id(key);
    e.sig = p2p::signature_text(key, memory::teamsync::episode_tagged_text(e, c.tag));
    if (c.changed_after_signing) e.text += " (changed)";
    EXPECT_EQ(signed_by_member(e, state), c.holds) << c.name;
  }
}

TEST(TeamLearnings, ALargeImportStoresEachValidLearningOnceInOrderAndLeavesHeldOnesAlone) {
  LearnEnv env(false);
  LearnDevice a, b;
  const std::string team = learn_team(a, b);
  const TeamState state = apply_log(load_team(*b.teams, team).log);
  // More learnings than one part of the import, and the second import enough of them to be
  // written straight into the ledger file; every seventh changed after signing.
  std::vector<Episode> sent;
  std::set<std::string> valid;
  for (int k = 0; k < 1200; ++k) {
    sent.push_back(signed_by_ann(a, team, "learning #" + std::to_string(k)));
    if (k % 7 == 3) sent.back().text += " (changed)";
    else valid.insert(sent.back().uuid);
  }
  const std::vector<Episode> first(sent.begin(), sent.begin() + 100);
  const size_t valid_first = std::count_if(first.begin(), first.end(), [&](const Episode& e) { return valid.contains(e.uuid); });
  EXPECT_EQ(import_team_learnings(*b.teams, team, state, first), valid_first);

  // Held learnings stay as they are, even when sent again signed with another text; within one
  // import the first of two learnings with one uuid is the one stored.
  Episode resent = sent[0];
  resent.text = "learning #0, rewritten";
  resent.sig = p2p::signature_text(a.teams->key, memory::teamsync::legacy_signing_text(resent));
  Episode second_copy = sent[200];
  second_copy.text = "learning #200, second copy";
  second_copy.sig = p2p::signature_text(a.teams->key, memory::teamsync::legacy_signing_text(second_copy));
  std::vector<Episode> all = sent;
  all.push_back(resent);
  all.push_back(second_copy);
  // The checking threads run below the storing one; the calling thread keeps its priority.
  errno = 0;
  const int priority_before = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  EXPECT_EQ(import_team_learnings(*b.teams, team, state, all), valid.size() - valid_first);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), priority_before);
  EXPECT_EQ(import_team_learnings(*b.teams, team, state, all), 0u);

  // The file is left in WAL mode: its header's read and write versions are 2.
  std::ifstream header(b.teams->ledger_file, std::ios::binary);
  char versions[20] = {};
  header.read(versions, sizeof versions);
  EXPECT_EQ(std::string(versions + 18, 2), std::string("\x02\x02", 2));
  auto lb = b.ledger();
  EXPECT_EQ(memory::ledger::count_episodes(lb, std::nullopt), static_cast<int64_t>(valid.size()));
  EXPECT_EQ(memory::learnlog::all_events(lb).size(), valid.size());  // one learned event each
  for (const Episode& e : sent) {
    const auto stored = memory::ledger::episode_by_uuid(lb, e.uuid);
    if (!valid.contains(e.uuid)) {
      EXPECT_FALSE(stored) << e.text;
      continue;
    }
    ASSERT_TRUE(stored) << e.text;
    EXPECT_EQ(stored->text, e.text);
    EXPECT_EQ(stored->author, "Ann");
    EXPECT_TRUE(memory::learnlog::learning_of_ref(lb, e.uuid));
  }
}

// A large store into an empty memory sets some indexes aside until its end: one that fails
// part-way leaves no row and the schema as it was, and one that succeeds leaves it whole.
TEST(TeamLearnings, ALargeStoreIntoAnEmptyMemoryLeavesTheSchemaAsItWas) {
  LearnEnv env(false);
  LearnDevice a, b;
  const std::string team = learn_team(a, b);
  const std::string schema_sql = "SELECT group_concat(name || '|' || ifnull(sql, ''), char(10)) FROM "
                                 "(SELECT name, sql FROM sqlite_schema ORDER BY name)";
  auto text_of = [&](const std::string& sql) {
    auto lb = b.ledger();
    return sqlite::query_one(lb.db(), sql, {}, sqlite::first_text);
  };
  const std::string schema = text_of(schema_sql);
  std::vector<Episode> learnings;
  for (int k = 0; k < 1200; ++k) learnings.push_back(signed_by_ann(a, team, "learning #" + std::to_string(k)));
  auto failing = [&](size_t i) -> std::optional<Episode> {
    if (i == 1100) throw Error("the disk is full");
    return learnings[i];
  };
  EXPECT_EQ(testing::error_of([&] { store_learnings(*b.teams, learnings.size(), failing, true); }),
            "the disk is full");
  EXPECT_EQ(text_of(schema_sql), schema);
  EXPECT_EQ(text_of("SELECT count(*) || ' ' || (SELECT count(*) FROM events) FROM episodes"), "0 0");

  EXPECT_EQ(store_learnings(*b.teams, learnings.size(), [&](size_t i) { return std::optional(learnings[i]); }, true),
            learnings.size());
  EXPECT_EQ(text_of(schema_sql), schema);
  EXPECT_EQ(text_of("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(text_of("SELECT count(*) || ' ' || (SELECT count(*) FROM events) FROM episodes"), "1200 1200");
  // The record of episodes without a vector, made again at the end: every one of them.
  EXPECT_EQ(text_of("SELECT count(DISTINCT w.uuid) || ' ' || (SELECT v FROM meta WHERE k = "
                    "'episodes_without_vector_kept') FROM episodes_without_vector AS w JOIN episodes AS e ON e.uuid = "
                    "w.uuid"),
            "1200 1");
  EXPECT_EQ(text_of("SELECT count(*) || '' FROM episodes_without_vector"), "1200");
}

TEST(TeamLearnings, AutoShareMovesPrivateLearningsOfProjectsAndAnnouncesProjectKeys) {
  LearnEnv env(true);
  LearnDevice a, b;
  const std::string team = learn_team(a, b);
  const auto repo_dir = a.dir / "work" / "harbour";
  testing::write_file(repo_dir / ".git" / "config",
                      "[remote \"origin\"]\n\turl = git@github.com:crew/harbour.git\n");
  testing::write_file(repo_dir / ".git" / "HEAD", "ref: refs/heads/main\n");
  {
    auto l = a.ledger();
    memory::ledger::register_project(l, repo_dir);
  }
  a.add(Space::private_, "the harbour build needs node 20", "harbour");
  a.add(Space::private_, "a note from a personal task", std::nullopt);

  const TeamState state = apply_log(load_team(*a.teams, team).log);
  const auto offered = shareable_learnings(*a.teams, team, state);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].text, "the harbour build needs node 20");
  EXPECT_EQ(offered[0].by, a.teams->id);
  EXPECT_EQ(device_project_keys(*a.teams, team),
            std::vector<std::string>{project_key(team, "github.com/crew/harbour")});
  EXPECT_NE(project_key(team, "github.com/crew/harbour"),
            project_key("00000000-0000-4000-8000-000000000000", "github.com/crew/harbour"));
  // Nothing new: the same offer.
  EXPECT_EQ(uuids_of(shareable_learnings(*a.teams, team, state)), uuids_of(offered));
}

// The offer of a sync is what the two calls give, from a device that has shared nothing yet.
TEST(TeamLearnings, ASyncOfferSharesAndSignsAsTheTwoCallsWould) {
  for (const bool auto_share : {false, true}) {
    LearnEnv env(auto_share);
    LearnDevice a, b;
    const std::string team = learn_team(a, b);
    const auto repo_dir = a.dir / "work" / "harbour";
    testing::write_file(repo_dir / ".git" / "config", "[remote \"origin\"]\n\turl = git@github.com:crew/harbour.git\n");
    testing::write_file(repo_dir / ".git" / "HEAD", "ref: refs/heads/main\n");
    {
      auto l = a.ledger();
      memory::ledger::register_project(l, repo_dir);
    }
    const Episode own = a.add(Space::team, "run the migrations before the seed step");
    const Episode harbour = a.add(Space::private_, "the harbour build needs node 20", "harbour");

    const TeamState state = apply_log(load_team(*a.teams, team).log);
    const SyncOffer offer = sync_offer(*a.teams, team, state);
    // A shared learning goes as a team copy of its own.
    std::vector<std::string> texts;
    for (const Episode& e : offer.learnings) texts.push_back(e.text);
    const std::vector<std::string> shared =
        auto_share ? std::vector<std::string>{own.text, harbour.text} : std::vector<std::string>{own.text};
    EXPECT_EQ(texts, shared) << auto_share;
    const std::vector<std::string> expected = uuids_of(offer.learnings);
    for (const Episode& e : offer.learnings) {
      EXPECT_EQ(e.by, a.teams->id);
      EXPECT_TRUE(p2p::verify_signature(a.teams->id, memory::teamsync::signing_texts(e), *e.sig));
    }
    EXPECT_EQ(offer.project_keys,
              auto_share ? std::vector<std::string>{project_key(team, "github.com/crew/harbour")}
                         : std::vector<std::string>{});
    EXPECT_EQ(uuids_of(shareable_learnings(*a.teams, team, state)), expected);
    EXPECT_EQ(device_project_keys(*a.teams, team), offer.project_keys);
  }
}

}  // namespace
}  // namespace qb::team
