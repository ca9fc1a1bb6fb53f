// Fixed orders of memory lists: search hits, their reranked head, the summariser's known
// learnings; the learning proof level; and the small filters that pick records out of lists.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/episode.hpp"
#include "memory/research/record.hpp"
#include "platform/json/json.hpp"
#include "platform/time.hpp"

namespace qb::memory::research {

// -1, 0 or 1 by the IEEE 754 totalOrder relation (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
int total_order(float a, float b);

// The same for 64-bit floats.
int total_order(double a, double b);

// Topic terms: weight high to low (total order), then term ascending byte-wise.
using TopicTerm = std::pair<std::string, double>;
bool topic_term_order(const TopicTerm& a, const TopicTerm& b);
// The first three terms after a stable sort by topic_term_order, joined with " · ".
std::string topic_text(std::vector<TopicTerm> terms);

// One result of the memory search, as these orderings and filters see it.
struct SearchHit {
  Episode episode;
  float score = 0;
  std::optional<float> rerank_score;
  bool demoted = false;
  std::optional<std::string> stale;  // upkeep's note that the learning may be out of date
  std::optional<float> similarity;   // to the query; absent without a stored vector
};

// score high to low, then created_at greatest first.
bool search_hit_order(const SearchHit& a, const SearchHit& b);
// rerank key high to low: rerank_score, minus 3 when demoted; lowest finite float without a score.
bool rerank_order(const SearchHit& a, const SearchHit& b);
using KnownLearning = std::pair<float, const Episode*>;
// similarity high to low.
bool known_learning_order(const KnownLearning& a, const KnownLearning& b);

// Scores the query against document texts, one score per document, or throws.
using RerankFn = std::function<std::vector<float>(std::string_view, const std::vector<std::string>&)>;
// Scores the first 20 hits with the cross-encoder and reorders them; a failing reranker leaves
// the list as it was. Without `reranker` the built-in model is used.
void rerank_results(std::string_view query, std::vector<SearchHit>& hits, const RerankFn& reranker = {});
// The first episode of guidance ("User guidance: ...") whose stored vector has dot >= 0.85 with `vec`.
const Episode* first_similar_guidance(const std::vector<Episode>& episodes,
                                      const std::map<std::string, std::vector<float>>& vectors,
                                      const std::vector<float>& vec);

// ---- proof level ----
enum class Grade { correct, partial, wrong };
constexpr auto enum_words(Grade) {
  using enum Grade;
  return word_table<Grade>("Grade", {{correct, "correct"}, {partial, "partial"}, {wrong, "wrong"}});
}
struct TimedGrade {
  std::string at;  // RFC 3339 text as the grading event carried it
  Grade grade;
};
// 0: newest grade wrong; 1: unproven (also while a wrong grade is under 14 days old);
// 2: last 3 to 5 grades correct; 3: last 6 or more correct.
uint8_t proof_level(const std::vector<TimedGrade>& grades, Time now);

// ---- filters ----
// The first stored episode of the same space, kind, project and full text.
std::optional<Episode> find_equal_episode(std::vector<Episode> stored, const Episode& fresh);
// The texts holding "/" whose first segment exists in `folder`.
std::vector<std::string> paths_in_folder(std::vector<std::string> texts, const std::filesystem::path& folder);
// Failed or environment hits, not demoted, with a vector similarity of at least 0; at most `count`.
std::vector<SearchHit> failure_hint_hits(std::vector<SearchHit> hits, size_t count);
// Hits of other learnings than `episode`, not demoted, with a similarity of at least 0; at most `count`.
std::vector<SearchHit> similar_learning_hits(std::vector<SearchHit> hits, const Episode& episode, size_t count);

// An earlier research answer found for a question.
struct ResearchHit {
  research::Research research;
  float similarity = 0;
};
// Hits whose learning id is in neither list.
std::vector<ResearchHit> research_hits_except(std::vector<ResearchHit> hits, const std::vector<std::string>& a,
                                              const std::vector<std::string>& b);
// (research, similarity) of hits fetched less than 30 days ago.
std::vector<std::pair<research::Research, float>> fresh_research_hits(std::vector<ResearchHit> hits);

// The reply of the worker service's upload route.
struct PutUrl {
  std::string key;
  std::string url;
  std::map<std::string, std::string> headers;
};
// Reads an already parsed value (object or array); errors carry no position.
PutUrl put_url_from_value(const Json& value);

}  // namespace qb::memory::research
