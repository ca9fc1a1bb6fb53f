/*
 * Checks a path against the session's root in two stages: lexical_path works on the text alone,
 * then links are resolved and the result is compared with the root. Both are needed, since a path
 * without ".." can still lead out through a link. Callers pass the root that session_root returns,
 * because a resolved path compared with an unresolved root may not match.
 */
#include "session/workspace/folder_rules.hpp"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/text/unicode.hpp"
#include "session/workspace/git_query.hpp"

namespace qb::session::workspace {

namespace fs = std::filesystem;

fs::path session_root(const std::string& folder) {
  std::error_code ec;
  // canonical fails for a missing path, so this is also the check that the folder exists.
  fs::path root = fs::canonical(folder, ec);
  if (ec) {
    Error error(os_error_text(ec.value()));
    error.context(fmt::format("the session folder {} isn't there", folder));
    throw error;
  }
  return root;
}

fs::path lexical_path(const fs::path& root, const std::string& path) {
  if (trim_white_space(path).empty()) fail("no path");
  fs::path given(path);
  fs::path full = given.is_absolute() ? given : root / given;
  fs::path out = full.root_path();
  std::vector<fs::path> names;
  for (const fs::path& part : full.relative_path()) {
    // A trailing slash gives an empty component; dropping it makes "a/" and "a" the same path.
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      // With root /w, "a/../../x" drops a, then w, and ends as /x, which the callers' containment
      // check then refuses.
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  for (const fs::path& name : names) out /= name;
  return out;
}

bool entry_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

fs::path resolve_in_folder(const fs::path& root, const std::string& path) {
  std::optional<fs::path> resolved = resolved_inside(lexical_path(root, path), root);
  if (!resolved) fail("{} is outside this session's folder", path);
  return *resolved;
}

fs::path resolve_item_in_folder(const fs::path& root, const std::string& path) {
  fs::path n = lexical_path(root, path);
  if (!n.has_parent_path() || !n.has_filename() || n.parent_path() == n) {
    fail("{} is outside this session's folder", path);
  }
  fs::path item = resolve_links(n.parent_path()) / n.filename();
  std::optional<fs::path> rel = path_below(item, root);
  // An empty remainder means the root itself, which may not be deleted or renamed as an item.
  if (!rel || rel->empty()) fail("{} is outside this session's folder", path);
  return item;
}

bool inside_git_dir(const fs::path& root, const fs::path& path) {
  std::optional<fs::path> rel = path_below(path, root);
  for (const fs::path& part : rel ? *rel : path) {
    // Whole components are compared, so .gitignore doesn't match.
    if (part == ".git") return true;
  }
  return false;
}

std::string folder_relative_text(const fs::path& root, const fs::path& path) {
  std::optional<fs::path> rel = path_below(path, root);
  if (!rel || rel->empty()) return ".";
  return slash_path(*rel);
}

}  // namespace qb::session::workspace
