#include "session/workspace/dir_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/error.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/text/unicode.hpp"
#include "session/workspace/folder_rules.hpp"
#include "session/workspace/git_query.hpp"

namespace qb::session::workspace {

namespace fs = std::filesystem;

namespace {

using StatusMap = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;
constexpr auto kStatusReuse = std::chrono::milliseconds(750);

struct StatusCache {
  std::mutex mutex;
  std::map<fs::path, std::pair<Clock::time_point, std::shared_ptr<const StatusMap>>> repos;
};

StatusCache& status_cache() {
  static StatusCache cache;
  return cache;
}

// The repository's status, fresh or from the last 750 ms; nothing when git gives none. The lock
// is held through the git run, so a burst of listings runs git once.
std::shared_ptr<const StatusMap> repository_status(const fs::path& top) {
  StatusCache& cache = status_cache();
  std::lock_guard lock(cache.mutex);
  auto found = cache.repos.find(top);
  if (found != cache.repos.end() && Clock::now() - found->second.first < kStatusReuse) return found->second.second;
  std::optional<std::string> out =
      query_git(top, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignored=matching"});
  if (!out) return nullptr;
  auto map = std::make_shared<const StatusMap>(parse_porcelain(*out, true));
  cache.repos[top] = {Clock::now(), map};
  return map;
}

uint64_t millis_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

// The runs of a name: digits, and everything else.
std::vector<std::string_view> name_runs(std::string_view name) {
  std::vector<std::string_view> runs;
  size_t start = 0;
  for (size_t i = 1; i <= name.size(); ++i) {
    auto digit = [&](size_t k) { return name[k] >= '0' && name[k] <= '9'; };
    if (i == name.size() || digit(i) != digit(start)) {
      runs.push_back(name.substr(start, i - start));
      start = i;
    }
  }
  return runs;
}

int compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int natural_name_order(std::string_view a, std::string_view b) {
  std::vector<std::string_view> ra = name_runs(a), rb = name_runs(b);
  for (size_t i = 0; i < std::min(ra.size(), rb.size()); ++i) {
    auto is_digits = [](std::string_view run) { return !run.empty() && run[0] >= '0' && run[0] <= '9'; };
    int c;
    if (is_digits(ra[i]) && is_digits(rb[i])) {
      std::string_view x = ra[i], y = rb[i];
      while (!x.empty() && x[0] == '0') x.remove_prefix(1);
      while (!y.empty() && y[0] == '0') y.remove_prefix(1);
      c = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : compare_bytes(x, y);
    } else {
      c = compare_bytes(lower_full(ra[i]), lower_full(rb[i]));
    }
    if (c != 0) return c;
  }
  if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
  return compare_bytes(a, b);
}

void clear_git_status_cache() {
  StatusCache& cache = status_cache();
  std::lock_guard lock(cache.mutex);
  cache.repos.clear();
}

void to_json(nlohmann::ordered_json& out, const DirEntry& entry) {
  out = nlohmann::ordered_json::object();
  out["name"] = entry.name;
  out["path"] = entry.path;
  out["dir"] = entry.dir;
  out["link"] = entry.link;
  out["size"] = entry.size;
  out["modified"] = entry.modified;
  out["git"] = entry.git ? nlohmann::ordered_json(*entry.git) : nlohmann::ordered_json(nullptr);
  out["changed"] = entry.changed;
  out["ignored"] = entry.ignored;
}

void to_json(nlohmann::ordered_json& out, const DirListing& listing) {
  out = nlohmann::ordered_json::object();
  out["path"] = listing.path;
  out["display"] = listing.display;
  out["entries"] = listing.entries;
  out["more"] = listing.more;
}

DirListing dir_list(const std::string& folder, const std::string& path) {
  fs::path root = session_root(folder);
  fs::path listed = trim_white_space(path).empty() ? root : resolve_in_folder(root, path);
  if (inside_git_dir(root, listed)) fail("git's own folder isn't shown here");
  const std::string display = folder_relative_text(root, listed);
  struct stat st {};
  if (::stat(listed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("{} isn't a folder", display);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(listed.c_str()), &::closedir);
  if (!dir) {
    Error error(os_error_text(errno));
    error.context(fmt::format("can't open {}", display));
    throw error;
  }

  DirListing listing;
  listing.path = listed.string();
  listing.display = display;
  while (const dirent* item = ::readdir(dir.get())) {
    std::string_view raw = item->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = utf8_lossy(raw);
    if (name == ".git" || name == ".DS_Store") continue;
    if (listing.entries.size() >= kMaxListedEntries) {
      ++listing.more;
      continue;
    }
    fs::path full = listed / std::string(raw);
    struct stat own {};
    if (::lstat(full.c_str(), &own) != 0) continue;
    struct stat target = own;
    bool followed = ::stat(full.c_str(), &target) == 0;
    if (!followed) target = own;
    DirEntry entry;
    entry.name = std::move(name);
    entry.path = full.string();
    entry.dir = S_ISDIR(target.st_mode);
    entry.link = S_ISLNK(own.st_mode);
    entry.size = entry.dir ? 0 : static_cast<uint64_t>(target.st_size);
    entry.modified = millis_of(target.st_mtim);
    listing.entries.push_back(std::move(entry));
  }

  if (std::optional<fs::path> top = repo_root(listed / "x")) {
    if (std::shared_ptr<const StatusMap> status = repository_status(*top)) {
      std::string rel = slash_path(path_below(listed, *top).value_or(fs::path()));
      bool inside_ignored = false;
      for (size_t end = 0; !rel.empty() && end != std::string::npos;) {
        end = rel.find('/', end + 1);
        auto found = status->find(rel.substr(0, end));
        if (found != status->end() && found->second == "!!") inside_ignored = true;
      }
      std::set<std::string> changed;
      for (const auto& [changed_path, code] : *status) {
        if (code == "!!") continue;
        changed.insert(changed_path);
        for (size_t slash = changed_path.find('/'); slash != std::string::npos; slash = changed_path.find('/', slash + 1)) {
          changed.insert(changed_path.substr(0, slash));
        }
      }
      for (DirEntry& entry : listing.entries) {
        std::string key = rel.empty() ? entry.name : rel + "/" + entry.name;
        auto found = status->find(key);
        if (found != status->end()) {
          if (found->second == "!!") entry.ignored = true;
          else if (!entry.dir) entry.git = found->second;
        }
        if (inside_ignored) entry.ignored = true;
        if (entry.dir && !entry.ignored) entry.changed = changed.count(key) > 0;
      }
    }
  }

  std::stable_sort(listing.entries.begin(), listing.entries.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return natural_name_order(a.name, b.name) < 0;
  });
  return listing;
}

}  // namespace qb::session::workspace
