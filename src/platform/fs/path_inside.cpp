#include "platform/fs/path_inside.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/error.hpp"

namespace qb {

namespace fs = std::filesystem;

namespace {

// The components of `p` made normal, without the empty one a trailing separator leaves; the
// normal form of a path that names the current folder ("." or "a/..") has none.
std::vector<fs::path> normal_components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& part : p.lexically_normal())
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

}  // namespace

std::optional<fs::path> path_below(const fs::path& path, const fs::path& folder) {
  if (path.empty() || folder.empty() || path.is_absolute() != folder.is_absolute()) return std::nullopt;
  const std::vector<fs::path> p = normal_components(path), f = normal_components(folder);
  if (f.size() > p.size() || !std::equal(f.begin(), f.end(), p.begin())) return std::nullopt;
  // In normal form ".." comes only at the start of a relative path: one left over climbs out.
  if (p.size() > f.size() && p[f.size()] == "..") return std::nullopt;
  fs::path rest;
  for (size_t i = f.size(); i < p.size(); ++i) rest /= p[i];
  return rest;
}

bool path_inside(const fs::path& path, const fs::path& folder) { return path_below(path, folder).has_value(); }

fs::path resolve_links(const fs::path& path) {
  std::vector<fs::path> pending;
  fs::path p = path;
  for (;;) {
    std::error_code ec;
    fs::path resolved = fs::canonical(p, ec);
    if (!ec) {
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) resolved /= *it;
      return resolved;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) fail("{} is a link to something that isn't there", p.string());
    if (!p.has_parent_path() || !p.has_filename() || p.parent_path() == p) return path;
    pending.push_back(p.filename());
    p = p.parent_path();
  }
}

std::optional<fs::path> resolved_inside(const fs::path& path, const fs::path& folder) {
  fs::path resolved = resolve_links(path);
  if (!path_inside(resolved, resolve_links(folder))) return std::nullopt;
  return resolved;
}

std::optional<std::string_view> path_text_below(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return std::nullopt;
  const std::string_view rest = path.substr(folder.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

void LinkCheck::check(std::string_view rel) {
  check_folders(rel);
  refuse_link(rel, rel.size());
}

void LinkCheck::check_folders(std::string_view rel) {
  const size_t last = rel.rfind('/');
  if (last == std::string_view::npos || checked_.contains(rel.substr(0, last))) return;
  for (size_t end = rel.find('/'); end != std::string_view::npos && end <= last; end = rel.find('/', end + 1)) {
    const std::string_view folder = rel.substr(0, end);
    if (checked_.contains(folder)) continue;
    refuse_link(rel, end);
    checked_.emplace(folder);
  }
}

void LinkCheck::refuse_link(std::string_view rel, size_t length) const {
  std::error_code ec;
  const fs::path at = root_ / fs::path(rel.substr(0, length));
  if (fs::is_symlink(fs::symlink_status(at, ec))) fail("{} is a link; not writing through it", rel.substr(0, length));
}

}  // namespace qb
