// Searching the files a session touched: by content (line by line, one hit per match with an
// excerpt, offsets in UTF-16 code units as the web UI counts) or by name (every word of the query
// in the shown path, ranked by length, a file name that matches first). Plain text or a regular
// expression, with or without letter case; within 5 seconds and fixed caps.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/workspace/file_view.hpp"

namespace qb::session::workspace {

struct FileSearchHit {
  std::string path;
  std::string display;
  std::optional<uint64_t> line;     // content hits: 1-based
  std::optional<std::string> text;  // content hits: the excerpt
  uint64_t start = 0;               // the match within `text`
  uint64_t len = 0;
  uint64_t column = 0;              // the match within its line
};

struct FileSearchResult {
  std::vector<FileSearchHit> hits;
  uint64_t files = 0;
  bool truncated = false;
};

void to_json(nlohmann::ordered_json& out, const FileSearchHit& hit);
void to_json(nlohmann::ordered_json& out, const FileSearchResult& result);

struct SearchOptions {
  bool contents = false;
  bool match_case = false;
  bool regex = false;
};

// Searches `entries` in order. Throws "not a valid pattern: {reason}" for a pattern that does
// not compile (or compiles larger than 4 MiB). Files that are gone, not regular, over 2 MiB,
// binary or unreadable are passed over.
FileSearchResult file_search(const std::vector<TouchedPath>& entries, const std::string& query, SearchOptions options);

}  // namespace qb::session::workspace
