// Instructions said again in a prompt, on a real ledger with chosen vectors per text.
#include "memory/grading/said_again.hpp"

#include <gtest/gtest.h>

#include "memory/learnlog/episode_store.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/recall/recall_support.hpp"

namespace qb::memory::test {
namespace {
using grading::said_again;

// The vector of each text as the test chose it; other texts get one of their own far from all.
class SaidAgainModels : public recall::SearchModels {
 public:
  // Keys are the stored texts with their "User guidance: " start, not the sentences of the prompt.
  // A key that differs by one character falls through to the default vector.
  std::map<std::string, std::vector<float>> vectors;
  // Counts texts, not requests: a batch of three adds 3.
  int calls = 0;
  std::vector<float> of(std::string_view text) {
    ++calls;
    auto it = vectors.find(std::string(text));
    if (it != vectors.end()) return it->second;
    // Slot 8 is never set by the said_vec calls of these tests, which reach slot 6 at most, so the
    // dot product with them is 0. Two unlisted texts do share this vector and would match each
    // other fully.
    std::vector<float> v(9, 0.0f);
    v[8] = 1;
    return v;
  }
  std::vector<std::vector<float>> embed_batch(std::span<const std::string> texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(of(t));
    return out;
  }
  std::vector<float> embed(std::string_view text) override { return of(text); }
  std::vector<float> rerank(std::string_view, const std::vector<std::string>&) override { throw Error("no reranker"); }
};

// Puts a and b in neighbouring slots, so slot may be 7 at most. With b chosen to give length 1, a
// is the cosine to said_vec(1) in the same slot: 0.95 and 0.3122 give 0.9025 + 0.0975 = 1.
std::vector<float> said_vec(float a, float b = 0, size_t slot = 0) {
  std::vector<float> v(9, 0.0f);
  v[slot] = a;
  v[slot + 1] = b;
  return v;
}

class SaidAgainTest : public LedgerTest {
 protected:
  EnvGuard env_{{{"QUILLBARROW_HOME", (dir_ / "data").string()}}};
  settings::MemoryConfig config_ = [this] {
    settings::MemoryConfig c;
    c.home = dir_ / "home";
    c.user_id = "ann";
    return c;
  }();
  SaidAgainModels models_;

  grading::SaidAgain say(const std::string& prompt, const std::string& session = "s1",
                         const std::string& project = "proj") {
    return said_again(config_, ledger_, project, prompt, session, models_);
  }
  // Writes each grade as "grade:signal:session", so one comparison covers all three; "-" stands
  // for no session.
  std::vector<std::string> grades_of(const std::string& learning) {
    std::vector<std::string> out;
    for (const auto& e : learnlog::events_of_learning(ledger_, learning))
      if (auto* g = std::get_if<learnlog::Graded>(&e.body))
        out.push_back(std::string(word(g->grade)) + ":" + g->signal + ":" + g->session.value_or("-"));
    return out;
  }
  // Counts the rows of every event type, which lets a case show that nothing at all was written.
  int64_t events() { return sqlite::query_one(ledger_.db(), "SELECT COUNT(*) FROM events", {}, sqlite::first_int64); }
};

TEST_F(SaidAgainTest, PlainRequestsTouchNothing) {
  auto r = say("Fix the login bug. What does this function return?");
  EXPECT_TRUE(r.kept.empty());
  EXPECT_TRUE(r.confirmed.empty());
  // The sentences are sorted out by their wording, before a model is asked.
  EXPECT_EQ(models_.calls, 0);
  EXPECT_EQ(events(), 0);
}

TEST_F(SaidAgainTest, RecordsOnceThenGradesWhenSaidAgain) {
  const std::string lint = "User guidance: Always run the linter before committing.";
  models_.vectors[lint] = said_vec(1);
  // Against the stored guidance the two new statements score about 0.95 and 0.92, but only about
  // 0.75 against each other (0.874 - 0.122). Both therefore point at the stored text.
  models_.vectors["User guidance: Always run the linter before you commit."] = said_vec(0.95f, 0.3122f);
  models_.vectors["User guidance: Never commit before the linter ran."] = said_vec(0.92f, -0.39f);

  auto first = say("Always run the linter before committing.");
  ASSERT_EQ(first.kept.size(), 1u);
  const Episode& kept = first.kept[0];
  EXPECT_EQ(kept.text, lint);
  EXPECT_EQ(kept.kind, Kind::decision);
  EXPECT_EQ(kept.space, Space::private_);
  EXPECT_EQ(kept.project, "proj");
  EXPECT_TRUE(first.confirmed.empty());

  // Two statements matching the one stored guidance: one grade.
  auto again = say("Always run the linter before you commit. Never commit before the linter ran.", "s2");
  // Grades hang on the learning id, not on the episode's uuid, so the id is looked up through the
  // episode's reference first.
  const std::string id = *learnlog::learning_of_ref(ledger_, kept.uuid);
  EXPECT_TRUE(again.kept.empty());
  EXPECT_EQ(again.confirmed, std::vector<std::string>{id});
  EXPECT_EQ(grades_of(id), std::vector<std::string>{"correct:the user said it again:s2"});
  // The second prompt added no episode: a matching statement becomes a grade instead of a record.
  EXPECT_EQ(ledger::count_episodes(ledger_, std::nullopt), 1);
}

TEST_F(SaidAgainTest, NearlyEqualNewInstructionsInOnePromptRecordTheFirst) {
  models_.vectors["User guidance: Always use tabs in Makefiles."] = said_vec(1, 0, 2);
  // 0.9 and 0.43589 give length 1 and a cosine of 0.9 to the text above. The third text sits in
  // slot 5 and scores 0 against both, so it is kept as a second record.
  models_.vectors["User guidance: Always indent Makefiles with tabs."] = said_vec(0.9f, 0.43589f, 2);
  models_.vectors["User guidance: Never push to main directly."] = said_vec(1, 0, 5);
  auto r = say("Always use tabs in Makefiles. Always indent Makefiles with tabs. Never push to main directly.");
  ASSERT_EQ(r.kept.size(), 2u);
  EXPECT_EQ(r.kept[0].text, "User guidance: Always use tabs in Makefiles.");
  EXPECT_EQ(r.kept[1].text, "User guidance: Never push to main directly.");
}

TEST_F(SaidAgainTest, ComparesGuidanceOfTheProjectAndOfNoProjectOnly) {
  const std::string text = "User guidance: Never push to main directly.";
  models_.vectors[text] = said_vec(1, 0, 3);
  // Stores the guidance with the very vector the prompt will get. Similarity is then 1 for every
  // stored copy, and only the project decides whether it is compared.
  auto store = [&](const std::string& uuid, std::optional<std::string> project) {
    Episode e = make_episode(uuid, "2025-01-01T00:00:00Z", text, Space::private_, std::move(project));
    learnlog::insert_episode(ledger_, e, false, std::nullopt);
    ledger::store_vector(ledger_, e, said_vec(1, 0, 3));
  };
  store("other", "elsewhere");
  auto r = say("Never push to main directly.");
  EXPECT_EQ(r.kept.size(), 1u);  // the other project's guidance was not compared

  store("global", std::nullopt);
  // Without a learning id the stored guidance still blocks the statement; nothing is graded.
  ledger_.db().execute("DELETE FROM events WHERE type = 'learned' AND ref = 'global'");
  // The new project name matters: the guidance recorded for "proj" a few lines up is out of reach
  // here, which leaves the global one as the only thing that can block the statement.
  auto again = say("Never push to main directly.", "s2", "fresh-project");
  EXPECT_TRUE(again.kept.empty());
  EXPECT_TRUE(again.confirmed.empty());
}

}  // namespace
}  // namespace qb::memory::test
