#include "memory/research/orderings.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "core/embed/embedder.hpp"
#include "memory/text/episode_text.hpp"

namespace qb::memory::research {

namespace {

// Negative values order backwards in their bit patterns; with all but the sign flipped for them,
// the patterns as signed integers order as the values do.
template <typename Bits, typename Float>
int order_by_bits(Float a, Float b) {
  static_assert(sizeof(Bits) == sizeof(Float));
  constexpr int kSignBit = int(sizeof(Bits)) * 8 - 1;
  auto key = [](Float f) {
    const auto bits = std::bit_cast<Bits>(f);
    return bits ^ static_cast<Bits>(static_cast<std::make_unsigned_t<Bits>>(bits >> kSignBit) >> 1);
  };
  const Bits ka = key(a), kb = key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

}  // namespace

int total_order(float a, float b) { return order_by_bits<int32_t>(a, b); }

int total_order(double a, double b) { return order_by_bits<int64_t>(a, b); }

bool topic_term_order(const TopicTerm& a, const TopicTerm& b) {
  int c = total_order(a.second, b.second);
  if (c != 0) return c > 0;
  return a.first < b.first;
}

std::string topic_text(std::vector<TopicTerm> terms) {
  std::stable_sort(terms.begin(), terms.end(), topic_term_order);
  std::string out;
  for (size_t i = 0; i < terms.size() && i < 3; ++i) {
    if (i) out += " \u00b7 ";
    out += terms[i].first;
  }
  return out;
}

bool search_hit_order(const SearchHit& a, const SearchHit& b) {
  int c = total_order(a.score, b.score);
  if (c != 0) return c > 0;
  return a.episode.created_at > b.episode.created_at;
}

namespace {
float rerank_key(const SearchHit& h) {
  if (!h.rerank_score) return std::numeric_limits<float>::lowest();
  return h.demoted ? *h.rerank_score - 3.0f : *h.rerank_score;
}
}  // namespace

bool rerank_order(const SearchHit& a, const SearchHit& b) { return total_order(rerank_key(a), rerank_key(b)) > 0; }

bool known_learning_order(const KnownLearning& a, const KnownLearning& b) { return total_order(a.first, b.first) > 0; }

void rerank_results(std::string_view query, std::vector<SearchHit>& hits, const RerankFn& reranker) {
  if (hits.empty()) return;
  size_t n = std::min<size_t>(hits.size(), 20);
  std::vector<std::string> docs;
  docs.reserve(n);
  for (size_t i = 0; i < n; ++i) docs.push_back(text::why_instead_text(hits[i].episode));
  std::vector<float> scores;
  try {
    scores = reranker ? reranker(query, docs) : core::embed::rerank(query, docs);
  } catch (const std::exception&) {
    return;  // the hits keep their fused order
  }
  for (size_t i = 0; i < n && i < scores.size(); ++i) hits[i].rerank_score = scores[i];
  if (hits.size() >= 2)
    std::stable_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(n), rerank_order);
}

const Episode* first_similar_guidance(const std::vector<Episode>& episodes,
                                      const std::map<std::string, std::vector<float>>& vectors,
                                      const std::vector<float>& vec) {
  for (const Episode& e : episodes) {
    if (!e.text.starts_with("User guidance: ")) continue;
    auto it = vectors.find(e.uuid);
    if (it == vectors.end()) continue;
    float d = core::embed::dot(it->second, vec);
    if (d >= 0.85f) return &e;
  }
  return nullptr;
}

uint8_t proof_level(const std::vector<TimedGrade>& grades, Time now) {
  if (grades.empty()) return 1;
  std::vector<TimedGrade> sorted = grades;
  std::stable_sort(sorted.begin(), sorted.end(), [](const TimedGrade& a, const TimedGrade& b) { return a.at < b.at; });
  if (sorted.back().grade == Grade::wrong) return 0;
  for (const auto& g : sorted) {
    if (g.grade != Grade::wrong) continue;
    auto t = research::parse_rfc3339(g.at);
    if (!t) return 1;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
    if (age < 1'209'600) return 1;
  }
  size_t run = 0;
  for (auto it = sorted.rbegin(); it != sorted.rend() && it->grade == Grade::correct; ++it) ++run;
  if (run <= 2) return 1;
  return run <= 5 ? 2 : 3;
}

std::optional<Episode> find_equal_episode(std::vector<Episode> stored, const Episode& fresh) {
  std::string text = text::why_instead_text(fresh);
  for (Episode& e : stored)
    if (e.space == fresh.space && e.kind == fresh.kind && e.project == fresh.project && text::why_instead_text(e) == text)
      return std::move(e);
  return std::nullopt;
}

std::vector<std::string> paths_in_folder(std::vector<std::string> texts, const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (auto& t : texts) {
    size_t slash = t.find('/');
    if (slash == std::string::npos) continue;
    std::error_code ec;
    auto st = std::filesystem::status(folder / t.substr(0, slash), ec);
    if (!ec && std::filesystem::exists(st)) out.push_back(std::move(t));
  }
  return out;
}

namespace {
// Chosen by vector similarity: with the placeholder reranker no hit carries a rerank score.
bool fit_hint(const SearchHit& h) { return !h.demoted && h.similarity && *h.similarity >= 0.0f; }

template <typename Test>
std::vector<SearchHit> take_hits(std::vector<SearchHit>& hits, size_t count, Test test) {
  std::vector<SearchHit> out;
  if (count == 0) return out;
  for (auto& h : hits) {
    if (!test(h)) continue;
    out.push_back(std::move(h));
    if (out.size() == count) break;
  }
  return out;
}
}  // namespace

std::vector<SearchHit> failure_hint_hits(std::vector<SearchHit> hits, size_t count) {
  return take_hits(hits, count, [](const SearchHit& h) {
    return (h.episode.kind == Kind::failed || h.episode.kind == Kind::environment) && fit_hint(h);
  });
}

std::vector<SearchHit> similar_learning_hits(std::vector<SearchHit> hits, const Episode& episode, size_t count) {
  return take_hits(hits, count, [&](const SearchHit& h) { return h.episode.uuid != episode.uuid && fit_hint(h); });
}

std::vector<ResearchHit> research_hits_except(std::vector<ResearchHit> hits, const std::vector<std::string>& a,
                                              const std::vector<std::string>& b) {
  std::vector<ResearchHit> out;
  for (auto& h : hits) {
    const auto& l = h.research.learning;
    if (std::find(a.begin(), a.end(), l) != a.end() || std::find(b.begin(), b.end(), l) != b.end()) continue;
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<std::pair<research::Research, float>> fresh_research_hits(std::vector<ResearchHit> hits) {
  std::vector<std::pair<research::Research, float>> out;
  for (auto& h : hits) {
    auto fetched = research::research_fetch_time(h.research);
    if (!fetched) continue;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - *fetched).count();
    if (age > 2'591'999) continue;
    out.emplace_back(std::move(h.research), h.similarity);
  }
  return out;
}

namespace {
[[noreturn]] void put_url_type(const Json& v, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", json_unexpected(v), expected));
}
std::string put_url_string(const Json& v) {
  if (!v.is_string()) put_url_type(v, "a string");
  return v.get<std::string>();
}
std::map<std::string, std::string> put_url_headers(const Json& v) {
  if (!v.is_object()) put_url_type(v, "a map");
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = put_url_string(it.value());
  return out;
}
}  // namespace

PutUrl put_url_from_value(const Json& value) {
  PutUrl p;
  if (value.is_object()) {
    const Json *key = nullptr, *url = nullptr, *headers = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "key") key = &it.value();
      else if (it.key() == "url") url = &it.value();
      else if (it.key() == "headers") headers = &it.value();
    }
    // Members are read as they come; the missing ones are named after the last.
    if (key) p.key = put_url_string(*key);
    if (url) p.url = put_url_string(*url);
    if (headers) p.headers = put_url_headers(*headers);
    if (!key) throw Error("missing field `key`");
    if (!url) throw Error("missing field `url`");
    return p;
  }
  if (value.is_array()) {
    size_t n = value.size();
    if (n >= 1) p.key = put_url_string(value[0]);
    if (n >= 2) p.url = put_url_string(value[1]);
    if (n < 2) throw Error(fmt::format("invalid length {}, expected struct PutUrl with 3 elements", n));
    if (n >= 3) p.headers = put_url_headers(value[2]);
    if (n > 3) throw Error(fmt::format("invalid length {}, expected fewer elements in array", n));
    return p;
  }
  put_url_type(value, "struct PutUrl");
}

}  // namespace qb::memory::research
