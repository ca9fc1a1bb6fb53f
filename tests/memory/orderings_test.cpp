// Memory text helpers, orderings of search hits, the proof level and the small filters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "memory/guidance.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/research/orderings.hpp"
#include "memory/time_text.hpp"

namespace qb::memory::test {
namespace {

using namespace std::chrono;

// Tests the pure helpers behind search and research: cleaning and comparing texts, ordering hits,
// grading proof, and filtering hits before they are shown. The inputs are built in memory by small
// factories such as hit, and results are mostly compared as lists of uuids. Sorting tests use
// stable_sort, so equal elements keep their input order and the expected lists are exact. NaN,
// infinities and negative zero appear throughout because the comparators must give a consistent
// order for them as well.
TEST(Guidance, StripAgentMarkup) {
  // Tag names match in full and by case. An opening tag may carry attributes, and "<bash-input/>"
  // counts as opening too. The first closing tag ends the block, so a nested one leaves its tail
  // behind; without a closing tag the rest of the text goes. A tag cut off before its ">" stays as
  // it is, and the result is trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"<system-reminder>note</system-reminder>", ""},
      {" before <system-reminder>x</system-reminder>after ", "before after"},
      {"a<system-reminder>x</system-reminder>b", "ab"},
      {"keep <command-name>/x and the rest", "keep"},
      {"a <command-namex>b</command-namex> c", "a <command-namex>b</command-namex> c"},
      {"a<bash-input/>b</bash-input>c", "ac"},
      {"a<bash-input/>b", "a"},
      {"x <system-reminder", "x <system-reminder"},
      {"<task-notification\nid=1>t</task-notification><bash-stdout>o</bash-stdout>ok", "ok"},
      {"<System-Reminder>x</System-Reminder>", "<System-Reminder>x</System-Reminder>"},
      {"<bash-stdout>a <bash-stdout>b</bash-stdout> c</bash-stdout>", "c</bash-stdout>"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(strip_agent_markup(in), out) << in;
}

TEST(Guidance, NearDuplicates) {
  // Two texts without any words count as equal, but an empty word set does not match a filled one.
  EXPECT_TRUE(near_duplicate_text("!!", "..."));
  EXPECT_FALSE(near_duplicate_text("!!", "ok"));
  EXPECT_TRUE(near_duplicate_text("a b c d", "a b c d e"));     // dice 8/9, jaccard 4/5
  // Four shared words out of six different ones give 0.67, too little, while 0.8 in the line above
  // is enough.
  EXPECT_FALSE(near_duplicate_text("a b c d x", "a b c d e"));  // jaccard 4/6
  // Both sides reduce to the set {the, build, failed, tests}; order, repeats and punctuation play
  // no part.
  EXPECT_TRUE(near_duplicate_text("the build failed, the tests failed", "tests failed; build failed the"));
  // Words are lower-cased but keep their accents, so "cafe" stays a word apart. An underscore
  // splits words here, unlike in topic_words.
  EXPECT_EQ(word_set("Caf\u00e9 caf\u00e9 cafe snake_case"),
            (std::unordered_set<std::string>{"caf\u00e9", "cafe", "snake", "case"}));
  EXPECT_EQ(procedure_text_parts({"build", "test"}), (std::vector<std::string>{"`build`", "`test`"}));
}

TEST(Guidance, SplitObjectKey) {
  using P = std::optional<std::pair<std::string_view, std::string_view>>;
  // Past the prefix there must be two folder parts and a .jsonl name. The parts are returned and
  // the file name is dropped.
  EXPECT_EQ(split_object_key("team/t1/", "team/t1/snapshots/u7/x.jsonl"), (P{{"snapshots", "u7"}}));
  EXPECT_EQ(split_object_key("team/t1/", "team/t1/a/b/.jsonl"), (P{{"a", "b"}}));
  // An empty part is accepted; it is the number of slashes that counts.
  EXPECT_EQ(split_object_key("team/t1/", "team/t1//b/x.jsonl"), (P{{"", "b"}}));
  // In turn: wrong extension, one level too many, another prefix, one level too few, and an
  // extension in upper case.
  for (auto name : {"team/t1/snapshots/u7/x.json", "team/t1/a/b/c/x.jsonl", "team/t2/a/b/x.jsonl",
                    "team/t1/a.jsonl", "team/t1/a/b/x.JSONL"})
    EXPECT_EQ(split_object_key("team/t1/", name), std::nullopt) << name;
}

// The default creation time is the same for all hits, so hits with equal scores tie unless a test
// sets the time.
research::SearchHit hit(const char* uuid, float score, const char* created = "2025-01-01T00:00:00Z", Kind kind = Kind::note) {
  research::SearchHit h;
  h.episode.uuid = uuid;
  h.episode.created_at = created;
  h.episode.text = uuid;
  h.episode.kind = kind;
  h.score = score;
  return h;
}

std::vector<std::string> order_of(const std::vector<research::SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.episode.uuid);
  return out;
}

// Every pair of a list in ascending total order compares as its places do.
template <typename F>
void expect_total_order() {
  using L = std::numeric_limits<F>;
  const F nan = L::quiet_NaN(), inf = L::infinity(), tiny = L::denorm_min();
  // Strictly ascending, so the index alone predicts each comparison. Unlike the < operator,
  // total_order sets -0.0 below 0.0, finds a NaN equal to itself, and places NaNs at the two ends
  // by their sign.
  const std::vector<F> ascending = {-nan, -inf, F(-1.5), -tiny, F(-0.0), F(0.0), tiny, F(2), L::max(), inf, nan};
  for (size_t i = 0; i < ascending.size(); ++i)
    for (size_t j = 0; j < ascending.size(); ++j)
      EXPECT_EQ(research::total_order(ascending[i], ascending[j]), i < j ? -1 : (i > j ? 1 : 0)) << i << " against " << j;
}

TEST(Orderings, TotalOrderOfBothWidths) {
  expect_total_order<float>();
  expect_total_order<double>();
}

TEST(Orderings, TotalOrderAndSearchHits) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<research::SearchHit> hits = {hit("neg-nan", -nan), hit("neg-inf", -inf), hit("minus-zero", -0.0f),
                                 hit("plus-zero", 0.0f), hit("nan", nan),     hit("inf", inf),
                                 hit("old", 1.0f, "2025-01-01T00:00:00Z"),    hit("new", 1.0f, "2025-02-01T00:00:00Z"),
                                 hit("new-2", 1.0f, "2025-02-01T00:00:00Z")};
  // Highest score first, then the newest. "new" and "new-2" tie on both and keep their input
  // order. A plain < on floats would not be a valid sort order with NaN in the list.
  std::stable_sort(hits.begin(), hits.end(), research::search_hit_order);
  EXPECT_EQ(order_of(hits), (std::vector<std::string>{"nan", "inf", "new", "new-2", "old", "plus-zero", "minus-zero",
                                                      "neg-inf", "neg-nan"}));
  // The pointers are null because the order depends on the score alone.
  std::vector<research::KnownLearning> known = {{0.0f, nullptr}, {-0.5f, nullptr}, {0.7f, nullptr}};
  std::stable_sort(known.begin(), known.end(), research::known_learning_order);
  EXPECT_EQ(known[0].first, 0.7f);
  EXPECT_EQ(known[2].first, -0.5f);
}

TEST(Orderings, Rerank) {
  std::vector<research::SearchHit> none;
  int calls = 0;
  research::RerankFn counting = [&](std::string_view, const std::vector<std::string>& docs) {
    ++calls;
    std::vector<float> s;
    for (size_t i = 0; i < docs.size(); ++i) s.push_back(static_cast<float>(i));
    return s;
  };
  // With no hits the reranker must not be called at all, since a call could mean loading a model
  // for nothing.
  research::rerank_results("q", none, counting);
  EXPECT_EQ(calls, 0);

  std::vector<research::SearchHit> hits;
  for (int i = 0; i < 25; ++i) hits.push_back(hit(std::to_string(i).c_str(), 1.0f));
  std::vector<std::string> seen;
  research::rerank_results("q", hits, [&](std::string_view q, const std::vector<std::string>& docs) {
    EXPECT_EQ(q, "q");
    seen = docs;
    return counting(q, docs);
  });
  // Only the first 20 hits are scored. Scores rise with the position, so these come back reversed,
  // from 19 down to 0, while hits 20 to 24 stay behind them in their old order without a score.
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(hits[0].episode.uuid, "19");
  EXPECT_EQ(hits[19].episode.uuid, "0");
  EXPECT_EQ(hits[20].episode.uuid, "20");
  EXPECT_FALSE(hits[24].rerank_score);

  // Demotion costs 3; missing scores sink, but stay above -inf and -NaN keys.
  std::vector<research::SearchHit> mixed = {hit("demoted", 1), hit("plain", 1), hit("neg-inf", 1), hit("neg-nan", 1),
                                  hit("unscored", 1)};
  // Demotion takes 1.0 down to -2.0, which falls below the -1.5 of "plain".
  mixed[0].demoted = true;
  research::rerank_results("q", mixed, [](std::string_view, const std::vector<std::string>&) {
    return std::vector<float>{1.0f, -1.5f, -std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::quiet_NaN()};
  });
  // Four scores for five documents: the last hit keeps no score.
  EXPECT_EQ(order_of(mixed), (std::vector<std::string>{"plain", "demoted", "unscored", "neg-inf", "neg-nan"}));

  std::vector<research::SearchHit> kept = {hit("a", 2), hit("b", 1)};
  research::rerank_results("q", kept, [](std::string_view, const std::vector<std::string>&) -> std::vector<float> {
    // A failing reranker is no error for the caller: the hits keep their order and get no rerank
    // score.
    throw Error("loading reranking model: missing");
  });
  EXPECT_EQ(order_of(kept), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(kept[0].rerank_score);
  std::vector<research::SearchHit> one = {hit("a", 2)};
  research::rerank_results("q", one, counting);
  // A single hit is scored as well, although there is nothing to sort.
  EXPECT_EQ(one[0].rerank_score, 0.0f);
}

TEST(Orderings, FirstSimilarGuidance) {
  // Each of the first three fails for a different reason: no text after the prefix despite a
  // perfect vector, a similarity of 0.8499 just under the bound, and no vector. The last one meets
  // 0.85 exactly and is found.
  std::vector<Episode> eps(4);
  eps[0].uuid = "short";
  eps[0].text = "User guidance:";
  eps[1].uuid = "low";
  eps[1].text = "User guidance: a";
  eps[2].uuid = "novec";
  eps[2].text = "User guidance: b";
  eps[3].uuid = "hit";
  eps[3].text = "User guidance: c";
  std::map<std::string, std::vector<float>> vecs = {
      {"short", {1.0f}}, {"low", {0.8499f}}, {"hit", {0.85f}}};
  const Episode* found = research::first_similar_guidance(eps, vecs, {1.0f});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->uuid, "hit");
  // Without vectors nothing can be similar, and the result is a null pointer.
  EXPECT_EQ(research::first_similar_guidance(eps, {}, {1.0f}), nullptr);
}

TEST(ProofLevel, Grades) {
  // One fixed moment is used for both the ages and the judgement, so the clock cannot move between
  // them.
  Time now = qb::now();
  auto ago = [&](int days) { return format_rfc3339(now - hours(24 * days), SecondsForm::whole); };
  auto grades = [&](std::initializer_list<std::pair<std::string, research::Grade>> list) {
    std::vector<research::TimedGrade> out;
    for (auto& [at, g] : list) out.push_back({at, g});
    return out;
  };
  auto correct_run = [&](std::vector<research::TimedGrade> g, int n) {
    // The day is a single digit after a fixed 0, so n must stay below 10.
    for (int i = 0; i < n; ++i) g.push_back({"2026-01-0" + std::to_string(i + 1) + "T00:00:00Z", research::Grade::correct});
    return g;
  };
  // No grades and a single correct one both give level 1; three correct ones give 2 and six give
  // 3.
  EXPECT_EQ(research::proof_level({}, now), 1);
  EXPECT_EQ(research::proof_level(correct_run({}, 1), now), 1);
  EXPECT_EQ(research::proof_level(correct_run({}, 3), now), 2);
  EXPECT_EQ(research::proof_level(correct_run({}, 6), now), 3);
  auto six = correct_run({}, 6);
  // Dated after the six correct ones, so it is the newest grade: partial pulls the level back to
  // 1, and wrong pulls it down to 0.
  six.push_back({"2026-02-01T00:00:00Z", research::Grade::partial});
  EXPECT_EQ(research::proof_level(six, now), 1);
  six.back().grade = research::Grade::wrong;
  EXPECT_EQ(research::proof_level(six, now), 0);

  auto after = [&](std::string wrong_at) {
    std::vector<research::TimedGrade> g = {{wrong_at, research::Grade::wrong}};
    // Seven correct grades from 10 down to 4 seconds ago, all newer than the wrong one, so that
    // only the age of the wrong grade varies.
    for (int i = 0; i < 7; ++i) g.push_back({format_rfc3339(now - seconds(10 - i), SecondsForm::whole), research::Grade::correct});
    return g;
  };
  // A wrong grade holds the level at 1 while it is recent. At 13 days it still does, at 15 days
  // the seven correct ones count in full.
  EXPECT_EQ(research::proof_level(after(ago(13)), now), 1);
  EXPECT_EQ(research::proof_level(after(ago(15)), now), 3);
  // A time that cannot be read is treated like a recent one, so the wrong grade still holds the
  // level down.
  EXPECT_EQ(research::proof_level(after("0000-not-a-time"), now), 1);
  // Judged by time texts, not by recording order: this wrong grade is old and not the newest.
  auto late = grades({{ago(3), research::Grade::correct}, {ago(2), research::Grade::correct}, {ago(1), research::Grade::correct},
                      {ago(20), research::Grade::wrong}});
  // Three newer correct grades give 2. Had recording order counted, the wrong grade at the end
  // would have given 0.
  EXPECT_EQ(research::proof_level(late, now), 2);
  // Fractions compare as text: ".250000Z" sorts before "Z".
  auto frac = grades({{"2025-03-01T10:00:00Z", research::Grade::correct}, {"2025-03-01T10:00:00.250000Z", research::Grade::wrong}});
  // The wrong grade is a quarter second later in real time but sorts first, so the correct one
  // counts as newest and the level is 1, not 0.
  EXPECT_EQ(research::proof_level(frac, now), 1);
}

TEST(Filters, EqualEpisodes) {
  Episode fresh;
  fresh.uuid = "new";
  fresh.space = Space::team;
  fresh.kind = Kind::failed;
  fresh.text = "Use x.";
  fresh.why = "y";
  // Differs from fresh in uuid, author and time, none of which matter for equality.
  Episode same = fresh;
  same.uuid = "s1";
  same.author = "other";
  same.created_at = "t";
  Episode kind = same, space = same, proj = same, folded = same;
  kind.kind = Kind::note;
  space.space = Space::private_;
  proj.project = "p";
  // The reason stands inside the text instead of in its own field, and the episode still equals
  // one that keeps them apart.
  folded.uuid = "folded";
  folded.why.reset();
  folded.text = "Use x. Why it failed: y";
  // Kind, space and project must each agree; one difference is enough to rule an episode out.
  EXPECT_EQ(research::find_equal_episode({kind, space, proj}, fresh), std::nullopt);
  // Both folded and same match, and the first in the list wins.
  EXPECT_EQ(research::find_equal_episode({kind, folded, same}, fresh)->uuid, "folded");
  EXPECT_EQ(research::find_equal_episode({}, fresh), std::nullopt);
}

TEST(Filters, PathsInFolder) {
  qb::testing::TempDir dir;
  std::filesystem::create_directories(dir / "src");
  qb::testing::write_file(dir / "README.md", "x");
  // What counts is that the folder exists, not the file: src/main.rs is kept though it was never
  // written. README.md and src exist but have no folder part, and the docs folder does not exist.
  // Absolute paths are kept.
  EXPECT_EQ(research::paths_in_folder({"src/main.rs", "README.md", "docs/a.md", "/abs/x", "src"}, dir.path()),
            (std::vector<std::string>{"src/main.rs", "/abs/x"}));
}

TEST(Filters, HintHits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto scored = [](research::SearchHit h, std::optional<float> s, bool demoted = false) {
    h.similarity = s;
    // Set on all hits to show that the filters look at the similarity instead.
    h.rerank_score = 1.0f;  // a rerank score does not count
    h.demoted = demoted;
    return h;
  };
  std::vector<research::SearchHit> hits = {scored(hit("w", 1, "", Kind::worked), 0.5f), scored(hit("f", 1, "", Kind::failed), 0.5f),
                                 scored(hit("e", 1, "", Kind::environment), 0.5f),
                                 scored(hit("f2", 1, "", Kind::failed), 0.5f)};
  // Failed and environment learnings count as warnings, worked ones do not. The limit of 2 is used
  // up before f2.
  EXPECT_EQ(order_of(research::failure_hint_hits(hits, 2)), (std::vector<std::string>{"f", "e"}));
  EXPECT_TRUE(research::failure_hint_hits(hits, 0).empty());
  std::vector<research::SearchHit> edge = {scored(hit("neg", 1, "", Kind::failed), -0.01f),
                                 scored(hit("zero", 1, "", Kind::failed), 0.0f),
                                 scored(hit("mzero", 1, "", Kind::failed), -0.0f),
                                 scored(hit("nan", 1, "", Kind::failed), nan),
                                 scored(hit("none", 1, "", Kind::failed), std::nullopt),
                                 scored(hit("demoted", 1, "", Kind::failed), 0.9f, true)};
  // The similarity must be present and at least 0. Negative zero compares equal to 0 and passes,
  // NaN fails the comparison, and a demoted hit is out even at 0.9.
  EXPECT_EQ(order_of(research::failure_hint_hits(edge, 10)), (std::vector<std::string>{"zero", "mzero"}));

  Episode self;
  self.uuid = "f";
  // The episode itself is recognised by uuid and left out; here the kind does not matter, so the
  // worked hit stays.
  EXPECT_EQ(order_of(research::similar_learning_hits(hits, self, 3)), (std::vector<std::string>{"w", "e", "f2"}));
  EXPECT_TRUE(research::similar_learning_hits(hits, self, 0).empty());
}

TEST(Filters, ResearchHits) {
  auto rh = [](const char* id, const char* learning, std::string fetched, float sim) {
    research::ResearchHit h;
    h.research.id = id;
    h.research.learning = learning;
    // Unreadable, so freshness can come from the fetch time alone.
    h.research.created_at = "not a time";
    h.research.fetched_at = std::move(fetched);
    h.similarity = sim;
    return h;
  };
  Time t = now();
  // The limit is 30 days, approached from both sides by one second. The first text keeps its
  // microseconds, because cutting to whole seconds could use up its margin before the filter reads
  // the clock. A time in the future counts as fresh, an unreadable one does not.
  std::vector<research::ResearchHit> hits = {
      rh("a", "La", format_rfc3339(t - hours(24 * 30) + seconds(1), SecondsForm::micros), 0.1f),
      rh("b", "Lb", format_rfc3339(t - hours(24 * 30) - seconds(1), SecondsForm::whole), 0.2f),
      rh("c", "Lc", format_rfc3339(t + minutes(5), SecondsForm::whole), 0.3f),
      rh("d", "Ld", "never", 0.4f)};
  auto fresh = research::fresh_research_hits(hits);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].first.id, "a");
  EXPECT_EQ(fresh[0].second, 0.1f);
  EXPECT_EQ(fresh[1].first.id, "c");

  // Both lists are matched against the learning, not the research id: "b" removes nothing, while
  // La and Lc remove a and c.
  auto kept = research::research_hits_except(hits, {"La", "b"}, {"Lc"});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].research.id, "b");
  EXPECT_EQ(kept[1].research.id, "d");
}

TEST(Filters, PutUrl) {
  auto p = research::put_url_from_value(Json::parse(R"({"key":"k","url":"u"})"));
  EXPECT_EQ(p.key, "k");
  EXPECT_TRUE(p.headers.empty());
  // Unknown keys such as "extra" are ignored.
  p = research::put_url_from_value(Json::parse(R"({"key":"k","url":"u","headers":{"a":"b"},"extra":[1]})"));
  EXPECT_EQ(p.headers, (std::map<std::string, std::string>{{"a", "b"}}));
  // An array gives the fields by position, and the headers at the end may be left out.
  EXPECT_EQ(research::put_url_from_value(Json::parse(R"(["k","u"])")).url, "u");
  // Elements are checked from the front, so in [1,"u",{},4,5] the wrong type is reported before
  // the excess length. Headers set to null are an error, although leaving them out is fine.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"url":"u"})", "missing field `key`"},
      {R"({"headers":{},"key":"k"})", "missing field `url`"},
      {R"(["k"])", "invalid length 1, expected struct PutUrl with 3 elements"},
      {R"([])", "invalid length 0, expected struct PutUrl with 3 elements"},
      {R"(["k","u",{},4])", "invalid length 4, expected fewer elements in array"},
      {R"([1,"u",{},4,5])", "invalid type: integer `1`, expected a string"},
      {R"({"key":"k","url":"u","headers":null})", "invalid type: null, expected a map"},
      {R"({"key":"k","url":"u","headers":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct PutUrl"},
  };
  for (auto [json, error] : errors) EXPECT_EQ(error_of([&] { research::put_url_from_value(Json::parse(json)); }), error) << json;
}

}  // namespace
}  // namespace qb::memory::test

namespace qb::memory::test {
namespace {

// Terms sort by falling score and then alphabetically, with NaN first and 0.0 ahead of -0.0. The
// topic text joins the best three, so of c (3), a and b (2 each) and d (1), the last is dropped;
// fewer terms simply give a shorter text, and none gives an empty one.
TEST(Orderings, TopicTerms) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  double inf = std::numeric_limits<double>::infinity();
  std::vector<research::TopicTerm> terms = {{"zeta", 1.0}, {"neg", -0.0}, {"pos", 0.0}, {"beta", 1.0}, {"nan", nan},
                                  {"inf", inf},  {"alpha", 1.0}};
  std::stable_sort(terms.begin(), terms.end(), research::topic_term_order);
  std::vector<std::string> order;
  for (auto& t : terms) order.push_back(t.first);
  EXPECT_EQ(order, (std::vector<std::string>{"nan", "inf", "alpha", "beta", "zeta", "pos", "neg"}));
  EXPECT_EQ(research::topic_text({{"b", 2.0}, {"a", 2.0}, {"c", 3.0}, {"d", 1.0}}), "c \u00b7 a \u00b7 b");
  EXPECT_EQ(research::topic_text({{"b", 2.0}, {"a", 5.0}}), "a \u00b7 b");
  EXPECT_EQ(research::topic_text({}), "");
}

}  // namespace
}  // namespace qb::memory::test
