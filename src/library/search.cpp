#include "library/search.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/embed/embedder.hpp"
#include "core/embed/rank_fusion.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::library {

namespace {

constexpr size_t kRanked = 60;
constexpr int64_t kPathMatches = 5;
constexpr size_t kSnippetChars = 600;

using core::embed::rank_share;

// High to low, stable, with the total order of floats.
template <typename T, typename Score>
void sort_by_score(std::vector<T>& items, Score score) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    float sa = score(a), sb = score(b);
    return std::strong_order(sb, sa) < 0;
  });
}

std::string snippet_of(const std::string& text) {
  std::string head = first_chars(text, kSnippetChars);
  if (head.size() == text.size()) return text;
  return head + "\u2026";
}

}  // namespace

std::vector<std::pair<int64_t, float>> score_candidates(const std::vector<float>& query,
                                                        const std::vector<VectorCandidate>& candidates) {
  std::vector<std::pair<int64_t, float>> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.emplace_back(c.id, core::embed::dot(query, c.emb));
  return out;
}

std::string fts_query(std::string_view query) {
  std::string out;
  auto words = runs_of(query, [](char32_t c) { return c == U'_' || is_alphanumeric(c); });
  for (std::string_view w : words) {
    if (w.size() < 2) continue;
    if (!out.empty()) out += " OR ";
    out += '"';
    out += w;
    out += '"';
  }
  return out;
}

std::vector<std::pair<int64_t, std::string>> fts_candidates(Library& lib, std::string_view query, int64_t limit) {
  const std::string match = fts_query(query);
  if (match.empty()) return {};
  return fts_matches(lib, match, limit);
}

std::vector<LibraryHit> search_library(Library& lib, std::string_view query, size_t limit,
                                       const std::optional<std::string>& collection) {
  const std::string q(trim_white_space(query));
  if (q.empty()) return {};
  const std::vector<float> qv = core::embed::embed(q);

  std::unordered_map<int64_t, float> fused;
  std::vector<int64_t> first_seen;  // a fixed order for equal scores: the order chunks were met
  auto add = [&](int64_t id, size_t rank) {
    auto [it, inserted] = fused.try_emplace(id, 0.0f);
    if (inserted) first_seen.push_back(id);
    it->second += rank_share(rank);
  };
  auto scored = score_candidates(qv, vector_candidates(lib, collection));
  sort_by_score(scored, [](const auto& p) { return p.second; });
  for (size_t r = 0; r < scored.size() && r < kRanked; ++r) add(scored[r].first, r);
  auto text_hits = fts_candidates(lib, q, kRanked);
  for (size_t r = 0; r < text_hits.size(); ++r) add(text_hits[r].first, r);

  std::vector<std::pair<int64_t, float>> ranking;
  for (int64_t id : first_seen) ranking.emplace_back(id, fused[id]);
  sort_by_score(ranking, [](const auto& p) { return p.second; });

  std::vector<LibraryHit> hits;
  for (const auto& [id, score] : ranking) {
    if (hits.size() >= limit) break;
    StoredChunk chunk = read_chunk(lib, id);
    for (auto& [coll, path] : files_with_hash(lib, chunk.sha256, collection)) {
      bool seen = std::any_of(hits.begin(), hits.end(), [&, &coll = coll, &path = path](const LibraryHit& h) {
        return h.collection == coll && h.path == path && h.start_line == chunk.start_line;
      });
      if (seen) continue;
      hits.push_back(LibraryHit{coll, path, chunk.start_line, chunk.end_line, snippet_of(chunk.text), score});
    }
  }

  // File names: pieces between white space and ",".
  size_t i = 0, start = 0;
  auto piece_end = [&](size_t end) {
    std::string_view piece(q.data() + start, end - start);
    if (piece.size() < 3) return;
    for (auto& m : files_by_path(lib, piece, collection, kPathMatches)) {
      bool seen = std::any_of(hits.begin(), hits.end(), [&](const LibraryHit& h) {
        return h.collection == m.collection && h.path == m.path;
      });
      if (!seen) hits.push_back(LibraryHit{m.collection, m.path, 0, 0, "", rank_share(0)});
    }
  };
  while (i < q.size()) {
    size_t at = i;
    char32_t c = next_char(q, i);
    if (c == U',' || is_white_space(c)) {
      piece_end(at);
      start = i;
    }
  }
  piece_end(q.size());

  sort_by_score(hits, [](const LibraryHit& h) { return h.score; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

}  // namespace qb::library
