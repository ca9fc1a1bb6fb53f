#include "session/workspace/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/fs/trash.hpp"
#include "platform/text/unicode.hpp"
#include "session/workspace/dir_listing.hpp"
#include "session/workspace/folder_rules.hpp"
#include "session/workspace/regular_file.hpp"

namespace qb::session::workspace {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_with_cause(const std::string& message, const std::string& cause) {
  Error error(cause);
  error.context(message);
  throw error;
}

void refuse_git_dir(const fs::path& root, const fs::path& path) {
  if (inside_git_dir(root, path)) fail("files inside .git can't be changed here");
}

std::string fnv1a_hex(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

// Names equal after full lower-casing, in the same folder: a rename that changes only case.
bool case_only_change(const fs::path& a, const fs::path& b) {
  return a.parent_path() == b.parent_path() && lower_full(a.filename().string()) == lower_full(b.filename().string());
}

}  // namespace

std::optional<std::string> file_version_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) <= kStampedByContent) {
    std::optional<std::string> content = read_regular_file(path, kStampedByContent);
    if (!content) return std::nullopt;
    return "h" + fnv1a_hex(*content);
  }
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  unsigned __int128 nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
    nanos /= 10;
  } while (nanos > 0);
  return fmt::format("m{}-{}", digits, static_cast<uint64_t>(st.st_size));
}

void write_file_atomically(const fs::path& path, std::string_view bytes) {
  clear_git_status_cache();
  const std::string name = utf8_lossy(path.filename().string());
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) fail_with_cause(fmt::format("can't create {}", path.parent_path().string()), os_error_text(ec.value()));
  }
  try {
    write_file_atomic(path, bytes);
  } catch (Error& e) {
    e.context(fmt::format("can't write {}", name));
    throw;
  }
}

void to_json(nlohmann::ordered_json& out, const SaveResult& result) {
  out = nlohmann::ordered_json::object();
  out["saved"] = result.saved;
  out["conflict"] = result.conflict ? nlohmann::ordered_json(*result.conflict) : nlohmann::ordered_json(nullptr);
  out["version"] = result.version ? nlohmann::ordered_json(*result.version) : nlohmann::ordered_json(nullptr);
}

SaveResult file_save(const std::string& folder, const std::string& path, const std::string& text,
                     const std::optional<std::string>& base, bool force) {
  fs::path root = session_root(folder);
  fs::path target = resolve_in_folder(root, path);
  refuse_git_dir(root, target);
  if (text.size() > kMaxSavedText) fail("too large to save from here ({} MB at most)", 10);
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) fail("{} is a folder", folder_relative_text(root, target));
  if (exists && (st.st_mode & 0222) == 0) fail("{} is read-only", folder_relative_text(root, target));
  std::optional<std::string> current = file_version_stamp(target);
  if (!force) {
    std::optional<std::string> conflict;
    if (!base && current) conflict = "exists";
    if (base && !current) conflict = "deleted";
    if (base && current && *base != *current) conflict = "changed";
    if (conflict) return SaveResult{false, conflict, current};
  }
  write_file_atomically(target, text);
  return SaveResult{true, std::nullopt, file_version_stamp(target)};
}

std::optional<std::string> file_version(const std::string& folder, const std::string& path) {
  fs::path root = session_root(folder);
  return file_version_stamp(resolve_in_folder(root, path));
}

std::string file_create(const std::string& folder, const std::string& path, bool dir) {
  fs::path root = session_root(folder);
  fs::path target = resolve_in_folder(root, path);
  refuse_git_dir(root, target);
  const std::string shown = folder_relative_text(root, target);
  if (entry_at(target)) fail("{} already exists", shown);
  clear_git_status_cache();
  std::error_code ec;
  if (dir) {
    fs::create_directories(target, ec);
  } else {
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    if (!ec) {
      int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) ec = std::error_code(errno, std::generic_category());
      else ::close(fd);
    }
  }
  if (ec) fail_with_cause(fmt::format("can't create {}", shown), os_error_text(ec.value()));
  return target.string();
}

std::string file_rename(const std::string& folder, const std::string& from, const std::string& to) {
  fs::path root = session_root(folder);
  fs::path source = resolve_item_in_folder(root, from);
  fs::path destination = resolve_item_in_folder(root, to);
  refuse_git_dir(root, source);
  refuse_git_dir(root, destination);
  struct stat source_st {};
  if (::lstat(source.c_str(), &source_st) != 0) fail("{} isn't there any more", folder_relative_text(root, source));
  if (source == destination) return destination.string();
  struct stat destination_st {};
  if (::lstat(destination.c_str(), &destination_st) == 0) {
    // Where names differ only in case, a file system that ignores case shows the source under
    // the new name: that is the one rename allowed onto an existing name. Anything else there
    // is another file, which the rename would destroy.
    bool same_file = source_st.st_dev == destination_st.st_dev && source_st.st_ino == destination_st.st_ino;
    if (!(case_only_change(source, destination) && same_file)) {
      fail("{} already exists", folder_relative_text(root, destination));
    }
  }
  if (path_inside(destination, source)) fail("a folder can't be moved into itself");
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) throw os_error(ec.value());
  clear_git_status_cache();
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    fail_with_cause(fmt::format("can't move {} to {}", folder_relative_text(root, source),
                                folder_relative_text(root, destination)),
                    os_error_text(errno));
  }
  return destination.string();
}

void file_delete(const std::string& folder, const std::vector<std::string>& paths, bool permanent) {
  fs::path root = session_root(folder);
  std::vector<fs::path> items;
  for (const std::string& text : paths) {
    fs::path item = resolve_item_in_folder(root, text);
    refuse_git_dir(root, item);
    if (entry_at(item)) items.push_back(item);
  }
  std::vector<fs::path> kept;
  for (const fs::path& item : items) {
    bool below_another = std::any_of(items.begin(), items.end(), [&](const fs::path& other) {
      return other != item && path_inside(item, other);
    });
    if (below_another) continue;
    if (!kept.empty() && kept.back() == item) continue;
    kept.push_back(item);
  }
  if (kept.empty()) return;
  clear_git_status_cache();
  if (!permanent) {
    try {
      move_to_trash(kept);
    } catch (const Error& e) {
      fail("couldn't move it to the Trash: {}", e.chain_text());
    }
    return;
  }
  for (const fs::path& item : kept) {
    std::error_code ec;
    struct stat own {};
    bool link = ::lstat(item.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    if (link || !S_ISDIR(own.st_mode)) {
      fs::remove(item, ec);
    } else {
      fs::remove_all(item, ec);
    }
    if (ec) fail_with_cause(fmt::format("can't delete {}", folder_relative_text(root, item)), os_error_text(ec.value()));
  }
}

}  // namespace qb::session::workspace
