// One folder of a session's folder, as the file tree beside the session shows it: folders first,
// names in natural order, git's own folder hidden, at most 5000 entries, each marked with its git
// status code, whether a folder holds changes and whether git ignores it. One git status run per
// repository serves every listing for 750 ms; file changes made through the workbench empty
// that cache first.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::session::workspace {

inline constexpr size_t kMaxListedEntries = 5000;

struct DirEntry {
  std::string name;
  std::string path;
  bool dir = false;   // a folder, or a link to one
  bool link = false;  // the entry itself is a symbolic link
  uint64_t size = 0;  // 0 for a folder
  uint64_t modified = 0;  // milliseconds since the epoch; 0 before it
  std::optional<std::string> git;
  bool changed = false;
  bool ignored = false;
};

struct DirListing {
  std::string path;
  std::string display;
  std::vector<DirEntry> entries;
  uint64_t more = 0;  // entries left out by the cap
};

void to_json(nlohmann::ordered_json& out, const DirEntry& entry);
void to_json(nlohmann::ordered_json& out, const DirListing& listing);

// Lists `path` (blank: the folder itself) of the session folder `folder`. Throws the folder
// rules' errors, "git's own folder isn't shown here", "{relative} isn't a folder" and "can't open
// {relative}" (system error as cause).
DirListing dir_list(const std::string& folder, const std::string& path);

// Empties the git status cache; every change to a session's files calls it first.
void clear_git_status_cache();

// Names compared as people read them: runs of digits by their value (then by their leading
// zeros, through the whole names), other runs without regard to letter case.
int natural_name_order(std::string_view a, std::string_view b);

}  // namespace qb::session::workspace
