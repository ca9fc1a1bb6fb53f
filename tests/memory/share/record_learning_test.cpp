// Episode checks, team lines, and recording learnings with the share refusal, on real ledgers.
#include "memory/share/record_learning.hpp"

#include <gtest/gtest.h>

#include "memory/recall/recall_support.hpp"
#include "memory/research/episode_check.hpp"
#include "memory/settings/config.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/lines.hpp"

namespace qb::memory::test {
namespace {

Episode checked_episode(std::string uuid, std::string author, std::string created_at, std::string text) {
  Episode e = make_episode(std::move(uuid), std::move(created_at), std::move(text), Space::team);
  e.author = std::move(author);
  return e;
}

TEST(EpisodeCheck, FirstFaultNamesTheEpisode) {
  const std::string u = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    Episode e;
    std::string error;  // empty: passes
  } cases[] = {
      {checked_episode("not-a-uuid", "", "x", ""), "episode uuid is not a UUID: not-a-uuid"},
      {checked_episode(u, " \t", "2025-01-01T00:00:00Z", "t"), "episode " + u + " has no author"},
      {checked_episode(u, "ann", "2025-01-01T00:00:00", "t"), "episode " + u + " has a bad timestamp"},
      {checked_episode(u, "ann", "2025-01-01T00:00:00Z", " \n\r\n "), "episode " + u + " is empty"},
      {checked_episode(u, "ann", "2025-01-01T00:00:00+02:00", "t"), ""},
      {checked_episode("0F8FAD5B-D9CB-469F-A165-70867728950E", "ann", "2025-01-01T00:00:00Z", "t"), ""},
      {checked_episode("0f8fad5bd9cb469fa16570867728950e", "ann", "2025-01-01T00:00:00Z", "t"), ""},
      {checked_episode("{0f8fad5b-d9cb-469f-a165-70867728950e}", "ann", "2025-01-01T00:00:00Z", "t"), ""},
      {checked_episode("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "ann", "2025-01-01T00:00:00Z", "t"), ""},
      {checked_episode("0f8fad5b-d9cb469f-a165-70867728950e-", "ann", "2025-01-01T00:00:00Z", "t"),
       "episode uuid is not a UUID: 0f8fad5b-d9cb469f-a165-70867728950e-"},
      {checked_episode("{0f8fad5bd9cb469fa16570867728950e}", "ann", "2025-01-01T00:00:00Z", "t"),
       "episode uuid is not a UUID: {0f8fad5bd9cb469fa16570867728950e}"},
      {checked_episode("0f8fad5g-d9cb-469f-a165-70867728950e", "ann", "2025-01-01T00:00:00Z", "t"),
       "episode uuid is not a UUID: 0f8fad5g-d9cb-469f-a165-70867728950e"},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) EXPECT_NO_THROW(research::check_episode(c.e)) << c.e.uuid;
    else EXPECT_EQ(error_of([&] { research::check_episode(c.e); }), c.error) << c.e.uuid;
  }
}

TEST(EpisodeCheck, TeamLinesKeepOnlyValidTeamEpisodesOfTheAuthor) {
  Episode good = checked_episode("0f8fad5b-d9cb-469f-a165-70867728950e", "ann", "2025-01-01T00:00:00Z", "use tabs");
  Episode mine = good;
  mine.space = Space::private_;
  Episode bob = good;
  bob.author = "bob";
  bob.uuid = "1f8fad5b-d9cb-469f-a165-70867728950e";
  Episode empty = good;
  empty.text = " ";
  std::string text = episode_json(good) + "\r\n" + episode_json(mine) + "\n{\"uuid\": \n  \n" + episode_json(empty) +
                     "\n" + episode_json(bob) + "\n";
  research::TeamEpisodes any = research::parse_team_episodes(text, std::nullopt);
  EXPECT_EQ(any.accepted, (std::vector<Episode>{good, bob}));
  EXPECT_EQ(any.rejected, 3u);
  research::TeamEpisodes ann = research::parse_team_episodes(text, std::string("ann"));
  EXPECT_EQ(ann.accepted, (std::vector<Episode>{good}));
  EXPECT_EQ(ann.rejected, 4u);
  EXPECT_EQ(research::parse_team_episodes("", std::nullopt).rejected, 0u);
}

class RecordLearningTest : public RecallTest {
 protected:
  EnvGuard env_{{{"QUILLBARROW_HOME", (dir_ / "data").string()}}};
  settings::MemoryConfig config_ = [this] {
    settings::MemoryConfig c;
    c.home = dir_ / "home";
    c.user_id = "ann";
    return c;
  }();

  Episode record(share::LearningRequest request) {
    return share::share_or_refuse(config_, ledger_, request, models_);
  }
  std::string log_text() {
    std::string text = fs_read_or_empty(config_.home / "memory.log");
    // Drop the time stamps: "{time} {line}\n".
    std::string out;
    for (std::string_view line : split_lines(text)) out += std::string(line.substr(line.find(' ') + 1)) + "\n";
    return out;
  }
  static std::string fs_read_or_empty(const std::filesystem::path& p) {
    return qb::read_file_if_exists(p).value_or("");
  }
  int64_t episodes() { return count("SELECT count(*) FROM episodes"); }
};

const std::string kSlackToken = "xoxb-" + std::string(24, '7');

TEST_F(RecordLearningTest, ATeamLearningWithASecretIsRefusedAndCounted) {
  Episode mine = record({.text = "  the bot uses " + kSlackToken + "  "});
  EXPECT_EQ(mine.space, Space::private_);
  EXPECT_EQ(mine.text, "the bot uses " + kSlackToken);
  EXPECT_EQ(mine.author, "ann");
  EXPECT_EQ(episodes(), 1);
  EXPECT_EQ(learning_of(mine.uuid).empty(), false);

  EXPECT_EQ(error_of([&] { record({.team = true, .text = "the bot uses " + kSlackToken}); }),
            "not shared: this learning looks like it holds a Slack token. Remove the secret (or record it as private) "
            "and try again");
  EXPECT_EQ(ledger::meta_get(ledger_, "shares_refused"), "1");
  EXPECT_EQ(error_of([&] {
              record({.team = true, .kind = Kind::failed, .text = "login broke", .why = "DB_PASSWORD=hunter22abc"});
            }),
            "not shared: this learning looks like it holds a credential. Remove the secret (or record it as private) "
            "and try again");
  EXPECT_EQ(ledger::meta_get(ledger_, "shares_refused"), "2");
  EXPECT_EQ(episodes(), 1);
  EXPECT_EQ(log_text(),
            "refused to share a learning: it looks like it holds a Slack token\n"
            "refused to share a learning: it looks like it holds a credential\n");

  Episode shared = record({.team = true, .project = "app", .text = "run make check before pushing"});
  EXPECT_EQ(shared.space, Space::team);
  EXPECT_EQ(shared.project, "app");
  EXPECT_EQ(episodes(), 2);
  std::string outbox = fs_read_or_empty(dir_ / "data" / "telemetry" / "outbox.jsonl");
  EXPECT_NE(outbox.find("learning_recorded"), std::string::npos) << outbox;
}

TEST_F(RecordLearningTest, RepeatsReturnTheStoredLearning) {
  share::LearningRequest req{.kind = Kind::failed, .project = "app", .text = "npm ci failed", .why = "lockfile old",
                             .instead = "npm install"};
  Episode first = record(req);
  Episode again = record(req);
  EXPECT_EQ(again, first);
  EXPECT_EQ(episodes(), 1);
  // Without a project the candidates are the learnings of the same space.
  Episode plain = record({.text = "use tabs"});
  EXPECT_EQ(record({.text = "use tabs "}), plain);
  EXPECT_NE(record({.team = true, .text = "use tabs"}).uuid, plain.uuid);
  EXPECT_NE(record({.kind = Kind::worked, .text = "use tabs"}).uuid, plain.uuid);
  EXPECT_EQ(episodes(), 4);
}

TEST_F(RecordLearningTest, ChecksComeBeforeTheRepeatSearch) {
  record({.kind = Kind::failed, .text = "npm ci failed", .why = "old"});
  EXPECT_EQ(error_of([&] { record({.kind = Kind::failed, .text = "npm ci failed"}); }),
            "a failed learning needs `why`: what made the approach fail");
  EXPECT_EQ(error_of([&] { record({.text = " \n "}); }).substr(0, 8), "episode ");
  config_.user_id = " ";
  EXPECT_EQ(error_of([&] { record({.text = "x"}); }).ends_with(" has no author"), true);
  EXPECT_EQ(episodes(), 1);
}

TEST_F(RecordLearningTest, NearlyTheSameGuidanceReturnsTheStoredOne) {
  Episode stored = add(make_episode("g", "2025-01-01T00:00:00Z", "User guidance: always use tabs"), sim(0.9f));
  // The query vector is FakeModels' default: similarity 0.9 with the stored one.
  EXPECT_EQ(record({.text = "User guidance: use tabs always"}), stored);
  EXPECT_EQ(episodes(), 1);
  // A team learning is not compared with guidance.
  EXPECT_NE(record({.team = true, .text = "User guidance: use tabs always"}).uuid, "g");
}

TEST_F(RecordLearningTest, SecretLearningsAreDroppedFromATeamPush) {
  auto e1 = make_episode("a", "2025-01-01T00:00:00Z", "use tabs", Space::team);
  auto e2 = make_episode("b", "2025-01-01T00:00:00Z", "key AKIA" + std::string(16, 'Q'), Space::team);
  auto e3 = make_episode("c", "2025-01-01T00:00:00Z", "use spaces", Space::team);
  EXPECT_EQ(share::drop_secret_learnings(config_, ledger_, {e1, e2, e3}), (std::vector<Episode>{e1, e3}));
  EXPECT_EQ(ledger::meta_get(ledger_, "shares_refused"), "1");
  EXPECT_EQ(log_text(), "not shared: team learning b looks like it holds a AWS access key\n");
  EXPECT_TRUE(share::drop_secret_learnings(config_, ledger_, {}).empty());
  // A count that cannot be kept still leaves the learning out.
  ledger_.db().exec("CREATE TEMP TRIGGER no_meta BEFORE UPDATE ON meta BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(share::drop_secret_learnings(config_, ledger_, {e2, e3}), (std::vector<Episode>{e3}));
  EXPECT_EQ(ledger::meta_get(ledger_, "shares_refused"), "1");
}

}  // namespace
}  // namespace qb::memory::test
