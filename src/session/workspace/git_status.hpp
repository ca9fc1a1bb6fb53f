// What git says about a session's files: the status code of each (one git run per repository,
// whatever the number of files) and the diff shown beside a viewed file (the session's own
// commits and the uncommitted changes).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::session::workspace {

// Per path: nothing for a path in no repository (its record keeps what it has), else its
// two-letter porcelain code or null (git reports nothing for it). An entry in another ASCII
// letter case is taken when there is no exact one.
std::vector<std::optional<std::optional<std::string>>> git_status_codes(const std::vector<std::string>& paths);

// Fills `git` of each record that lies in a repository (records with `path` and `git` members).
template <typename Record>
void git_status(std::vector<Record>& records) {
  std::vector<std::string> paths;
  paths.reserve(records.size());
  for (const Record& record : records) paths.push_back(record.path);
  auto codes = git_status_codes(paths);
  for (size_t i = 0; i < records.size(); ++i) {
    if (codes[i]) records[i].git = *codes[i];
  }
}

// The changes shown beside a file: its session's commits ("committed"), the uncommitted ones, or
// both, with a line "Uncommitted changes" between them.
struct FileDiff {
  std::string source;  // "committed", "uncommitted" or "both"
  std::string text;
  bool truncated = false;
};
void to_json(nlohmann::ordered_json& out, const FileDiff& diff);

// The diff of `path` given its status code; the commits are those since the session's Claude
// Code transcript was made, by the repository's configured author. Nothing outside a repository
// or when there is nothing to show.
std::optional<FileDiff> file_diff(const std::string& path, const std::optional<std::string>& status,
                                  std::string_view session_id);

}  // namespace qb::session::workspace
