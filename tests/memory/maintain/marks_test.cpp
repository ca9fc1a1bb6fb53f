// The upkeep marks: paths named by learnings, topic words and labels, duplicate groups, and the
// blocked similarity search checked against summing every pair.
#include "memory/maintain/marks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/embed/embedder.hpp"
#include "memory/maintain/similarity.hpp"
#include "memory/recall/recall_support.hpp"
#include "memory/text/episode_text.hpp"

namespace qb::memory::test {
namespace {
using namespace maintain;
using Strings = std::vector<std::string>;

// Checks the upkeep marks in two layers. The first tests feed plain strings to the text helpers.
// The fixture tests then store episodes with hand-made vectors and pass the vectors, episodes and
// ledger to find_duplicates and find_topics, where a duplicate map shapes which episodes count as
// topic members. The last tests run for_each_close_pair and leader_groups against slow reference
// loops. Many vectors sit exactly on or just under 0.95 for duplicates and 0.5 for topics, so a
// change of comparison or rounding shows up.
TEST(UpkeepPathMentions, WordsThatNameProjectFiles) {
  struct Case {
    std::string text;
    Strings want;
  };
  // Mentions keep text order and repeats. A bare name without a folder is no mention, nor is a
  // word starting with "~", "-" or "/", a URL, or an upper-case extension. Surrounding brackets,
  // quotes, end punctuation and a ":12" line suffix are cut off, and Unicode spaces separate words
  // too.
  const std::vector<Case> cases = {
      {"edit src/old.rs and src/new.rs", {"src/old.rs", "src/new.rs"}},
      {"src/old.rs then src/old.rs again", {"src/old.rs", "src/old.rs"}},
      {"settings.toml and package.json", {}},
      {"./src/a.rs ~/notes/a.md -p/a.rs /etc/a.rs", {"./src/a.rs"}},
      {"see src/a.rs. or src/b.rs! or src/c.py?!", {"src/a.rs", "src/b.rs", "src/c.py"}},
      {"at src/a.rs:12 and (lib/x.py) `app/y.ts`", {"src/a.rs", "lib/x.py", "app/y.ts"}},
      {"src/App.JSON src/noext/", {}},
      {"https://example.com/x/a.js and ftp://h/a.py", {}},
      {"tests/a.rs\u00a0docs/b.md\u3000c/d.yaml", {"tests/a.rs", "docs/b.md", "c/d.yaml"}},
      {"[web/index.html];\"cfg/app.yml\"<ui/v.tsx>", {"web/index.html", "cfg/app.yml", "ui/v.tsx"}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_mentions(c.text), c.want) << c.text;
  EXPECT_FALSE(has_code_extension("Makefile"));
  // The helper judges a bare name, so Cargo.lock passes here although path_mentions wants a folder
  // as well. The last extension decides, which is why a.rs.bak fails.
  EXPECT_TRUE(has_code_extension("Cargo.lock"));
  EXPECT_FALSE(has_code_extension("a.rs.bak"));
}

TEST(UpkeepTopicWords, KeepsTellingWordsOnly) {
  using Set = std::set<std::string, std::less<>>;
  // Words are lower-cased and lose underscores at their ends, so __init__ gives "init", while the
  // inner hyphen of ruff-check stays. "fails" and "use" do not count as telling.
  EXPECT_EQ(topic_words("The Linter fails on __init__ files: use ruff-check"),
            (Set{"files", "init", "linter", "ruff-check"}));
  // A third or more digits (build2024, abc12) or a leading digit (2fa) leave a word out.
  EXPECT_EQ(topic_words("go 2fa build2024 abc12 abcd1 v8engine ÄRGER"), (Set{"abcd1", "v8engine", "ärger"}));
  // "__" is empty once trimmed and yields nothing; a1b2c3 is half digits (3 of 6) and drops out.
  EXPECT_EQ(topic_words("--flag-- x_y __ a1b2c3"), (Set{"flag", "x_y"}));

  // A headline ends at the first sentence end, colon or line break, and after twelve words at the
  // latest.
  EXPECT_EQ(headline("Run the linter. Then commit"), "Run the linter");
  EXPECT_EQ(headline("Cargo: build"), "Cargo");
  EXPECT_EQ(headline("one two three four five six seven eight nine ten eleven twelve thirteen"),
            "one two three four five six seven eight nine ten eleven twelve");
  EXPECT_EQ(headline("short\nsecond line"), "short");
}

class UpkeepMarksTest : public RecallTest {
 protected:
  // The order of put calls is the order of this list, and find_topics takes its leaders in that
  // order.
  VectorList vectors_;
  EpisodeMap episodes_;

  // Stores an episode (with its learned event) and lists it with its vector.
  std::string put(const std::string& uuid, std::vector<float> vec, Kind kind = Kind::note,
                  Space space = Space::private_, const std::string& text = "") {
    // All episodes share one creation time, so time cannot decide which duplicate is kept.
    Episode e = make_episode(uuid, "2025-01-01T00:00:00Z", text.empty() ? "learning " + uuid : text, space);
    e.kind = kind;
    add(e);
    episodes_[uuid] = e;
    vectors_.emplace_back(uuid, std::move(vec));
    return learning_of(uuid);
  }
};

TEST_F(UpkeepMarksTest, DuplicatesLinkTransitivelyAndKeepTheSmallestLearningId) {
  // a·b = 0.95 exactly, b·c = 0.95, a·c below; d is 0.9499 from a; e is another kind, f another space.
  put("a", {1, 0, 0});
  put("b", {0.95f, 0, 1});
  put("c", {0, 1, 0.95f});
  put("d", {0.9499f, -1, 0});
  put("e", {1, 0, 0}, Kind::failed);
  put("f", {1, 0, 0}, Kind::note, Space::team);
  // The two asserts pin the float arithmetic: b·c must land on the threshold itself, and a·c = 0
  // must miss it, so a and c can be linked only through b.
  ASSERT_EQ(core::embed::dot(vectors_[1].second, vectors_[2].second), 0.95f);
  ASSERT_LT(core::embed::dot(vectors_[0].second, vectors_[2].second), 0.95f);

  TextMap dups = find_duplicates(ledger_, vectors_, episodes_);
  std::map<std::string, std::string> ids = {{"a", learning_of("a")}, {"b", learning_of("b")}, {"c", learning_of("c")}};
  // Which learning id sorts lowest is not known beforehand, so the expected keeper is worked out
  // from the stored ids.
  std::string keep = "a";
  for (auto& [u, id] : ids)
    if (id < ids[keep]) keep = u;
  // The others point straight at the keeper, not along a chain: with a kept, c maps to a even
  // though their dot product is 0.
  TextMap want;
  for (auto& [u, id] : ids)
    if (u != keep) want[u] = keep;
  EXPECT_EQ(dups, want);
}

TEST_F(UpkeepMarksTest, DuplicatesWriteMissingLearnedEventsAndSkipEpisodesWithoutVector) {
  Episode lone = make_episode("lone", "2025-01-01T00:00:00Z", "no learned event yet");
  episodes_["lone"] = lone;  // stored nowhere: find_duplicates must learn it
  put("x", {1, 0});
  EXPECT_TRUE(find_duplicates(ledger_, vectors_, episodes_).empty());
  EXPECT_TRUE(learnlog::learning_of_ref(ledger_, "lone").has_value());
}

TEST_F(UpkeepMarksTest, TopicsGroupAroundLeadersLabelAndFindRecurring) {
  // Leader L; m1 and m2 at exactly 0.5 join; far at 0.4999 from L starts its own group.
  put("L", {1, 0, 0}, Kind::note, Space::private_, "Cargo lockfile drift breaks release builds");
  put("m1", {0.5f, 1, 0}, Kind::note, Space::private_, "Release builds need cargo lockfile refreshed");
  put("m2", {0.5f, 0, 1}, Kind::note, Space::private_, "cargo release uses lockfile");
  put("far", {0.4999f, -1, -1}, Kind::note, Space::private_, "unrelated words entirely here");
  put("dup", {1, 0, 0}, Kind::note, Space::private_, "Cargo lockfile drift again");
  // dup has the same vector as L but is listed as its duplicate, so it is no member: it gets no
  // label and gives no sample. Its session s2 still counts for the topic.
  TextMap dups = {{"dup", "L"}};
  TextMap sessions = {{"L", "s1"}, {"dup", "s2"}, {"far", "s3"}};

  Topics t = find_topics(vectors_, dups, episodes_, sessions);
  // far forms a group of one, which is not a topic.
  EXPECT_EQ(t.count, 1u);
  // Shared: cargo, lockfile, release (all three members, weight 6, df 3) and builds (two
  // members, weight 4, df 2); of four candidates builds is rarer and scores highest, the equal
  // scores of the rest go alphabetically.
  const std::string label = "builds \u00b7 cargo \u00b7 lockfile";
  EXPECT_EQ(t.labels, (TextMap{{"L", label}, {"m1", label}, {"m2", label}}));
  ASSERT_EQ(t.recurring.size(), 1u);
  EXPECT_EQ(t.recurring[0].label, label);
  EXPECT_EQ(t.recurring[0].samples,
            (Strings{episodes_["L"].text, episodes_["m1"].text, episodes_["m2"].text}));
}

TEST_F(UpkeepMarksTest, OneLearningWithTwoDuplicatesInTwoSessionsRecursWithoutTopicMark) {
  put("solo", {1, 0}, Kind::note, Space::private_, "Flaky websocket reconnect");
  put("d1", {1, 0});
  put("d2", {1, 0});
  // solo has no session of its own; the two sessions come from its duplicates.
  Topics t = find_topics(vectors_, {{"d1", "solo"}, {"d2", "solo"}}, episodes_, {{"d1", "s1"}, {"d2", "s2"}});
  EXPECT_EQ(t.count, 0u);
  EXPECT_TRUE(t.labels.empty());
  ASSERT_EQ(t.recurring.size(), 1u);
  EXPECT_EQ(t.recurring[0].label, "flaky \u00b7 reconnect \u00b7 websocket");
  EXPECT_EQ(t.recurring[0].samples, Strings{"Flaky websocket reconnect"});
}

TEST_F(UpkeepMarksTest, GroupSharingNoWordCountsButGetsNoMark) {
  put("p", {1, 0}, Kind::note, Space::private_, "alpha bravo");
  put("q", {1, 0}, Kind::note, Space::private_, "charlie delta");
  Topics t = find_topics(vectors_, {}, episodes_, {});
  // The group counts as a topic, but without a shared word there is nothing to build a label from.
  EXPECT_EQ(t.count, 1u);
  EXPECT_TRUE(t.labels.empty());
  EXPECT_TRUE(t.recurring.empty());
}

// Vectors of unit length with many pairs close to the thresholds, some exactly on them.
std::vector<std::vector<float>> near_threshold_vectors(size_t n, size_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    // The first copy is made at i = 2, when two vectors exist, so the modulo never divides by
    // zero. In 48 dimensions the nudge is about 0.02 * sqrt(48) = 0.14 long, which keeps the dot
    // product near 0.99 and gives pairs above 0.95 that random vectors would hardly reach.
    if (i % 3 == 2) {  // a nudged copy of an earlier vector
      const auto& base = out[rng() % out.size()];
      for (size_t k = 0; k < dim; ++k) v[k] = base[k] + 0.02f * normal(rng);
    } else {
      for (auto& x : v) x = normal(rng);
    }
    double s = 0;
    for (float x : v) s += double(x) * x;
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
    out.push_back(std::move(v));
  }
  return out;
}

TEST(UpkeepSimilarity, BlockedSearchMatchesSummingEveryPair) {
  for (size_t dim : {8u, 48u}) {
    auto vecs = near_threshold_vectors(2100, dim, static_cast<unsigned>(dim));
    std::vector<const std::vector<float>*> rows;
    for (const auto& v : vecs) rows.push_back(&v);

    for (float threshold : {0.95f, 0.5f}) {
      // Sets make the order of reports irrelevant, but each pair must come with the smaller index
      // first, as in the reference loop.
      std::set<std::pair<size_t, size_t>> got, want;
      for_each_close_pair(rows, threshold, [&](size_t a, size_t b) { got.insert({a, b}); });
      for (size_t a = 0; a < rows.size(); ++a)
        for (size_t b = a + 1; b < rows.size(); ++b)
          if (core::embed::dot(vecs[a], vecs[b]) >= threshold) want.insert({a, b});
      EXPECT_EQ(got, want) << dim << " " << threshold;
      // Guards against two empty sets agreeing.
      EXPECT_FALSE(want.empty());
    }

    // The first leader in list order that reaches 0.5 wins, not the closest: a row at 0.6 from
    // leader 0 and 0.9 from leader 3 joins 0. A row without such a leader becomes one itself.
    std::vector<size_t> leaders, want_leader(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      want_leader[i] = i;
      for (size_t l : leaders)
        if (core::embed::dot(vecs[l], vecs[i]) >= 0.5f) {
          want_leader[i] = l;
          break;
        }
      if (want_leader[i] == i) leaders.push_back(i);
    }
    EXPECT_EQ(leader_groups(rows, 0.5f), want_leader) << dim;
  }
}

TEST(UpkeepSimilarity, VectorsOfDifferentLengthsCompareOverTheShorter) {
  std::vector<float> a = {1, 0, 0}, b = {1, 0}, c = {0.5f};
  std::vector<const std::vector<float>*> rows = {&a, &b, &c};
  std::set<std::pair<size_t, size_t>> got;
  for_each_close_pair(rows, 0.95f, [&](size_t x, size_t y) { got.insert({x, y}); });
  // Over the shared length a·b is 1, while a·c and b·c are 0.5. That is too low for a pair here
  // but just enough to join leader 0 below.
  EXPECT_EQ(got, (std::set<std::pair<size_t, size_t>>{{0, 1}}));
  EXPECT_EQ(leader_groups(rows, 0.5f), (std::vector<size_t>{0, 0, 0}));
}

}  // namespace
}  // namespace qb::memory::test
