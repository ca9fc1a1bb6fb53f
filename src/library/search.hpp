// Library search: vector and full-text rankings of chunks fused by reciprocal rank, one hit per
// file that holds a chunk's content, plus file-name matches of the query's words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/catalogue.hpp"

namespace qb::library {

struct LibraryHit {
  std::string collection;
  std::string path;
  uint64_t start_line = 0;
  uint64_t end_line = 0;
  std::string snippet;
  float score = 0;
  bool operator==(const LibraryHit&) const = default;
};

// Best first, at most `limit`; an empty or blank query finds nothing.
std::vector<LibraryHit> search_library(Library& lib, std::string_view query, size_t limit,
                                       const std::optional<std::string>& collection);
std::vector<std::pair<int64_t, float>> score_candidates(const std::vector<float>& query,
                                                        const std::vector<VectorCandidate>& candidates);
// The query's words (letters, digits, "_") of 2 bytes or more, quoted and joined by " OR ";
// empty when none is left.
std::string fts_query(std::string_view query);
std::vector<std::pair<int64_t, std::string>> fts_candidates(Library& lib, std::string_view query, int64_t limit);

}  // namespace qb::library
