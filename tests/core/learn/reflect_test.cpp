// Work episodes in the store, the reflector's answer reading and checks, its worth test, and a
// review end to end with canned answers.
#include <gtest/gtest.h>

#include "core/embed/embedder.hpp"
#include "core/learn/reflect.hpp"
#include "core/learn_fixture.hpp"
#include "core/llm/reply.hpp"

namespace qb::core::learn_test {
namespace {

// Follows a work episode from being recorded with its vector, through the queue of episodes not
// yet reviewed, to a review that turns it into patterns. A review builds a prompt from the
// episode, its goal's repository and neighbouring patterns, reads and checks the backend's answer,
// merges the proposals and stamps the episode. The stamp takes the episode out of the queue, so it
// may only appear after a usable answer. The end-to-end tests push canned answers into the fake
// backends before the call that consumes them, while the checks and the worth test run on plain
// values without a store.
class Episodes : public LearnTest {
 protected:
  // The embed text is fixed, so episodes made here share one vector whatever their summary says.
  store::NewWorkEpisode episode(std::string summary, store::EpisodeOutcome outcome = store::EpisodeOutcome::pass) {
    store::NewWorkEpisode e;
    e.outcome = outcome;
    e.summary = std::move(summary);
    e.embed_text = "write the docs";
    return e;
  }
  // Stores the episode with the vector of its embed text, as the learning loop does.
  int64_t record(const store::NewWorkEpisode& e) { return store_.add_episode(e, embed::embed(e.embed_text)); }
};

TEST_F(Episodes, StoredWithVectorAndReadBack) {
  store::Goal g = store_.add_goal("Ship release", "", {});
  store::NewWorkEpisode e = episode("Goal: Ship release\n");
  e.goal_id = g.id;
  e.details = {{"similar_durations_secs", {1}}, {"criteria", json::array()}};
  // Zero is a real duration and must come back as 0, not as absent.
  e.duration_secs = 0;
  int64_t id = record(e);
  EXPECT_EQ(count("SELECT COUNT(*) FROM episode_vec WHERE rowid = " + std::to_string(id)), 1);
  sqlite::Stmt q(file_, "SELECT details, patterns_used, length(uid) FROM episodes");
  ASSERT_TRUE(q.step());
  // Details are stored as compact JSON with sorted keys, so the order they were given in is lost.
  EXPECT_EQ(q.text(0), R"({"criteria":[],"similar_durations_secs":[1]})");
  EXPECT_EQ(q.text(1), "[]");
  EXPECT_EQ(q.int64(2), 16);

  store::WorkEpisode w = store_.episode(id);
  EXPECT_EQ(w.goal_id, g.id);
  EXPECT_EQ(w.duration_secs, 0);
  EXPECT_FALSE(w.reflected_at);
  EXPECT_EQ(error_chain_of([&] { store_.episode(42); }), "no episode 42");

  // Hand-edited columns read leniently.
  file_.execute("UPDATE episodes SET details = '{oops', patterns_used = '{}', created_at = '2024-05-01 10:00:00'");
  // Columns that cannot be used turn into empty values instead of making the episode unreadable:
  // broken JSON gives null details, and an object where a list belongs gives no patterns. A time
  // without a zone is taken as UTC.
  w = store_.episode(id);
  EXPECT_TRUE(w.details.is_null());
  EXPECT_TRUE(w.patterns_used.empty());
  EXPECT_EQ(rfc3339_text(w.created_at), "2024-05-01T10:00:00+00:00");
  file_.execute(R"(UPDATE episodes SET details = '{"a":1,"a":2}', patterns_used = '["p","p"]')");
  w = store_.episode(id);
  EXPECT_TRUE(w.details.is_null()) << "a repeated key is no JSON";
  // Repeats are refused only as object keys; a list keeps its duplicates.
  EXPECT_EQ(w.patterns_used, (std::vector<std::string>{"p", "p"}));

  // The episode outlives its goal.
  file_.execute("DELETE FROM goals WHERE id = ?1", {g.id});
  // Deleting the goal clears the reference and leaves the episode row in place.
  EXPECT_FALSE(store_.episode(id).goal_id);
}

TEST_F(Episodes, QueuesAndListings) {
  EXPECT_TRUE(store_.unreflected_episodes().empty());
  // The store starts empty, so the ids run from 1 to 10 and the checks below can name them.
  for (int i = 0; i < 10; ++i) record(episode("episode " + std::to_string(i)));
  auto recent = store_.recent_episodes(3);
  ASSERT_EQ(recent.size(), 3u);
  // Recent episodes come newest first, here 10, 9, 8, whereas the review queue below runs oldest
  // first.
  EXPECT_EQ(recent[0].id, 10);
  EXPECT_EQ(recent[2].id, 8);
  store_.mark_episode_reflected(2);
  // Marking an unknown id is silently accepted, and the queue shrinks only by episode 2.
  store_.mark_episode_reflected(999);
  auto queue = store_.unreflected_episodes();
  ASSERT_EQ(queue.size(), 9u);
  EXPECT_EQ(queue[0].id, 1);
  EXPECT_EQ(queue[1].id, 3);
  EXPECT_TRUE(store_.episode(2).reflected_at);
}

std::string reflect_error(const json& value) {
  try {
    // Reading comes before checking, so a wrongly shaped answer reports the reader's message and
    // the limits are tested only on one that was read.
    learn::validate_reflection(llm::decode_output<learn::ReflectOutput>(value));
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

// The guidance is the same in all proposals, so the duplicate case below can only be caused by the
// trigger.
json proposal(std::string trigger, double confidence = 0.5, std::string scope = "global", std::string value = "") {
  return {{"trigger", trigger}, {"guidance", "do it"}, {"scope", scope}, {"scope_value", value},
          {"confidence", confidence}};
}

TEST(Reflection, ReadingAndChecks) {
  json no_value = proposal("x");
  no_value.erase("scope_value");
  json text_confidence = proposal("x");
  text_confidence["confidence"] = "0.5";
  json null_trigger = proposal("x");
  null_trigger["trigger"] = nullptr;
  // The five fields in order, with a whole number as confidence, which is accepted where a float
  // is expected.
  const json positional = json::array({"t", "g", "global", "", 1});
  json six = positional;
  six.push_back("extra");
  struct Case {
    json value;
    std::string want;  // "" = accepted; otherwise the whole message
  };
  // This prefix marks an answer that could not be read; messages from the later checks come
  // without it.
  const std::string mismatch = "output did not match schema: ";
  // The limits are tried on both sides: 400 characters pass and 401 fail, and confidences 0 and 1
  // pass while 1.2 fails. Scope names must match exactly, so "Site" is refused. Triggers are
  // compared trimmed and with ASCII case folded, which makes " Deploy step" and "deploy STEP "
  // equal but keeps "Ärger" and "ärger" apart.
  const std::vector<Case> cases = {
      {json{{"patterns", json::array()}, {"note", 1}}, ""},
      {json::array({json::array()}), ""},
      {json{{"patterns", {json{{"trigger", "t"}, {"guidance", "g"}, {"scope", "global"}, {"scope_value", ""},
                               {"confidence", 1}}}}},
       ""},
      {json{{"patterns", {positional}}}, ""},
      // The reader's messages name no position: the answer was parsed before it was read.
      {json::object(), mismatch + "missing field `patterns`"},
      {json{{"patterns", {no_value}}}, mismatch + "missing field `scope_value`"},
      {json{{"patterns", {json::object()}}}, mismatch + "missing field `trigger`"},
      {json{{"patterns", {text_confidence}}}, mismatch + "invalid type: string \"0.5\", expected f64"},
      {json{{"patterns", {null_trigger}}}, mismatch + "invalid type: null, expected a string"},
      {json{{"patterns", "none"}}, mismatch + "invalid type: string \"none\", expected a sequence"},
      {json(2), mismatch + "invalid type: integer `2`, expected struct ReflectOutput"},
      {json{{"patterns", {true}}}, mismatch + "invalid type: boolean `true`, expected struct Proposed"},
      {json::array(), mismatch + "invalid length 0, expected struct ReflectOutput with 1 element"},
      {json::array({json::array(), json::array()}), mismatch + "invalid length 2, expected fewer elements in array"},
      {json{{"patterns", json::array({json::array({"t", "g"})})}},
       mismatch + "invalid length 2, expected struct Proposed with 5 elements"},
      {json{{"patterns", {six}}}, mismatch + "invalid length 6, expected fewer elements in array"},
      // The checks of an answer that was read.
      {json{{"patterns", {proposal("a"), proposal("b"), proposal("c")}}}, "reflector returned 3 patterns (max 2)"},
      {json{{"patterns", {proposal(" ")}}}, "pattern with empty trigger or guidance"},
      {json{{"patterns", {proposal(std::string(400, 'x'))}}}, ""},
      {json{{"patterns", {proposal(std::string(401, 'x'))}}}, "pattern text longer than 400 characters"},
      {json{{"patterns", {proposal("x", 0.5, "Site", "a.com")}}}, "invalid Scope: Site"},
      {json{{"patterns", {proposal("x", 0.5, "site", "  ")}}}, "site pattern without scope_value"},
      {json{{"patterns", {proposal("x", 1.2)}}}, "confidence 1.2 outside 0..1"},
      {json{{"patterns", {proposal("x", 2.0)}}}, "confidence 2 outside 0..1"},
      {json{{"patterns", {proposal("x", 0.0), proposal("y", 1.0)}}}, ""},
      {json{{"patterns", {proposal(" Deploy step"), proposal("deploy STEP ")}}},
       "reflector returned two patterns with the same trigger"},
      {json{{"patterns", {proposal("Ärger"), proposal("ärger")}}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reflect_error(c.value), c.want) << c.value.dump();
  EXPECT_TRUE(learn::reflect_schema().dump().starts_with(R"({"additionalProperties":false,"properties")"));
}

TEST(Reflection, WorthReflecting) {
  auto ep = [](store::EpisodeOutcome outcome, std::string summary, json details, std::optional<int64_t> secs) {
    store::WorkEpisode e;
    e.outcome = outcome;
    e.summary = std::move(summary);
    e.details = std::move(details);
    e.duration_secs = secs;
    return e;
  };
  // Outcome `fail` or `down` is enough by itself; a pass needs a further reason, which the
  // remaining rows supply one at a time.
  const auto pass = store::EpisodeOutcome::pass;
  struct Case {
    store::WorkEpisode e;
    bool want;
  };
  // Notes count only when they begin a later line, while the user's comment counts anywhere. At
  // least two attempts are needed. Time must exceed twice the estimate: 1 minute gives a limit of
  // 120 seconds, so 121 passes and 120 does not. Estimates of 0 or 0.5 give no limit.
  const std::vector<Case> cases = {
      {ep(store::EpisodeOutcome::fail, "", json::object(), std::nullopt), true},
      {ep(store::EpisodeOutcome::down, "", json::object(), std::nullopt), true},
      {ep(store::EpisodeOutcome::up, "", json::object(), std::nullopt), false},
      {ep(pass, "Result: pass\nNotes: slow\n", json::object(), std::nullopt), true},
      {ep(pass, "Notes: at the start", json::object(), std::nullopt), false},
      {ep(pass, "x User's comment: ok", json::object(), std::nullopt), true},
      {ep(pass, "", json{{"attempts", {1, 2}}}, std::nullopt), true},
      {ep(pass, "", json{{"attempts", {1}}}, std::nullopt), false},
      {ep(pass, "", json{{"estimate_minutes", 1}}, 121), true},
      {ep(pass, "", json{{"estimate_minutes", 1}}, 120), false},
      {ep(pass, "", json{{"estimate_minutes", 0}}, 121), false},
      {ep(pass, "", json{{"estimate_minutes", 0.5}}, 121), false},
      {ep(pass, "", json{{"similar_durations_secs", {100, 50, 80}}}, 161), true},
      {ep(pass, "", json{{"similar_durations_secs", {100, 50, 80}}}, 160), false},
      {ep(pass, "", json{{"similar_durations_secs", {10, 20, 1.5}}}, 41), true},
      {ep(pass, "", json{{"estimate_minutes", 30}, {"similar_durations_secs", json::array()}}, 600), false},
  };
  // For similar durations the yardstick is twice the median: {100, 50, 80} gives 160, so 160 is
  // not enough and 161 is. The mean would give about 153 and let 160 through. An empty list sets
  // no limit.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(learn::worth_reflecting(cases[i].e), cases[i].want) << i;
}

// Adds nothing to its base; it lets the review tests run under their own name with the same
// helpers.
class Reflector : public Episodes {};

TEST_F(Reflector, ReviewsAnEpisodeAndMergesItsProposals) {
  store::RepoContext where;
  where.repo = "shop";
  where.languages = {"TypeScript", "Go"};
  store::Goal g = store_.add_goal("Fix checkout tests", "", where);
  store::NewWorkEpisode e = episode("The checkout test failed on shop.example.com", store::EpisodeOutcome::fail);
  // The repository and languages in the prompt are reached through this goal; the episode itself
  // carries neither.
  e.goal_id = g.id;
  int64_t id = record(e);

  // A rejected neighbour is shown whatever its scope.
  store::NewPattern old;
  // Repeats the episode's summary word for word, which makes the pattern a close neighbour.
  old.trigger = "The checkout test failed on shop.example.com";
  old.guidance = "Retry the run";
  old.scope = store::Scope::repo;
  // The episode's repository is "shop", so an ordinary scope test would leave this pattern out.
  old.scope_value = "other";
  std::string old_id = learn::merge_pattern(store_, old).pattern.id;
  store_.set_pattern_status(old_id, store::PatternStatus::rejected);

  // Claude first for reflection: its answer has three patterns, so local is asked next.
  claude_->push_text(json{{"patterns", {proposal("a"), proposal("b"), proposal("c")}}}.dump());
  // The values are picked to need tidying before the merge: a leading "When", a confidence beyond
  // either end of the permitted band, a site with spaces and capitals, and a scope value on a
  // global pattern.
  local_->push_text(json{{"patterns",
                          {proposal("When the total is still loading", 0.95, "site", "  Shop.Example.com "),
                           proposal("locator missed", 0.1, "global", "typescript")}}}
                        .dump());
  auto outcomes = learn::reflect_episode(store_, llm(), store_.episode(id));

  const llm::LlmRequest req = claude_->requests()[0];
  EXPECT_EQ(req.purpose, llm::Purpose::reflect);
  EXPECT_EQ(req.max_tokens, 2000u);
  EXPECT_EQ(req.system, learn::reflection_prompt());
  // Compares the whole prompt. The rejection is spelled out next to the old pattern, so the model
  // can see which advice was turned down.
  EXPECT_EQ(req.user,
            "Episode:\nThe checkout test failed on shop.example.com\nRepository: shop\nLanguages: TypeScript, Go\n"
            "\nExisting patterns:\n- When The checkout test failed on shop.example.com: Retry the run "
            "(rejected by the user)\n");
  auto rows = calls();
  // One row is logged per attempt, so the answer that failed its check remains visible beside the
  // one that was used.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].backend, "claude");
  // The answer was readable and broke only the limit of two, hence no schema prefix.
  EXPECT_EQ(rows[0].error, "reflector returned 3 patterns (max 2)");
  EXPECT_TRUE(rows[1].ok);

  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].kind, learn::MergeOutcome::Kind::added);
  EXPECT_EQ(outcomes[0].pattern.trigger, "the total is still loading");
  EXPECT_EQ(outcomes[0].pattern.scope, store::Scope::site);
  EXPECT_EQ(outcomes[0].pattern.scope_value, "shop.example.com");
  // The model's 0.95 is lowered to 0.7 and, below, its 0.1 is raised to 0.3, so its own certainty
  // cannot set an extreme starting value.
  EXPECT_NEAR(outcomes[0].pattern.confidence, 0.7, 1e-9);
  EXPECT_EQ(outcomes[0].pattern.status, store::PatternStatus::pending);
  EXPECT_EQ(outcomes[0].pattern.source_episode_ids, std::vector<int64_t>{id});
  // A global pattern has no use for a scope value, so "typescript" is dropped and the proposal is
  // still accepted.
  EXPECT_EQ(outcomes[1].pattern.scope_value, "");
  EXPECT_NEAR(outcomes[1].pattern.confidence, 0.3, 1e-9);
  EXPECT_TRUE(store_.episode(id).reflected_at);
}

TEST_F(Reflector, AFailedReviewLeavesTheEpisodeQueued) {
  int64_t id = record(episode("x", store::EpisodeOutcome::fail));
  local_->push_text(R"({"patterns": [{"trigger": "t"}]})");
  // The second argument leaves claude without a key, so there is no other backend to rescue the
  // incomplete answer.
  std::string err = error_chain_of([&] { learn::reflect_episode(store_, llm(true, false), store_.episode(id)); });
  // The message gives one line per backend, in the order they were tried, with the reason for each
  // failure.
  EXPECT_EQ(err, "all LLM backends failed for reflect:\n  local: output did not match schema: missing field `guidance`\n"
                 "  claude: no API key (set ANTHROPIC_API_KEY or run `qb auth set-key`)");
  // Without a stamp the episode stays in the queue, and the same episode can be reviewed again
  // below.
  EXPECT_FALSE(store_.episode(id).reflected_at);
  // Nothing proposed: the episode is stamped, nothing merged.
  local_->push_text(R"({"patterns": []})");
  EXPECT_TRUE(learn::reflect_episode(store_, llm(true, false), store_.episode(id)).empty());
  // The failed call also left a request behind, so the last one is read. With no goal and no
  // neighbours, the repository, language and pattern sections are left out entirely.
  EXPECT_EQ(local_->requests().back().user, "Episode:\nx\n");
  EXPECT_TRUE(store_.episode(id).reflected_at);
}

}  // namespace
}  // namespace qb::core::learn_test
