/*
 * Resolves where the program's state lives, carrying a folder or database from the legacy name
 * over to the current one on the way. data_dir takes the folder the environment names, or else the
 * result of move_legacy_home, cached per home folder under a mutex. store_path takes app.lock
 * before it calls migrate_legacy_db, which takes no lock itself. When a move cannot be done, the
 * legacy path is returned, so callers must use the path they get rather than build one from the
 * product name.
 */
#include "core/data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/fs/private_folder.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/sqlite/write_queue.hpp"

namespace qb::core {
namespace fs = std::filesystem;

namespace {

constexpr const char* kProduct = "quillbarrow";
constexpr const char* kLegacyProduct = "wendlemoor";

void notice(const std::string& text) {
  std::string line = "Quillbarrow: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

bool is_folder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Uses lstat, so a dangling symlink counts as present; exists_follow reports the same link as
// missing.
bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool exists_follow(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = env_path("HOME")) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

LegacyHomeMove move_legacy_home(const fs::path& home) {
  fs::path current = home / (std::string(".") + kProduct);
  fs::path legacy = home / (std::string(".") + kLegacyProduct);
  if (exists_no_follow(current) || !is_folder(legacy)) return {current, std::nullopt};

  std::string reason;
  try {
    // Held across the rename, so the folder is not moved while another process holds this lock.
    auto lock = LockFile::try_lock(legacy / "app.lock");
    if (!lock) {
      reason = "Quillbarrow is running on it";
    } else {
      std::error_code ec;
      fs::rename(legacy, current, ec);
      lock.reset();
      if (!ec) {
        return {current, "moved " + legacy.string() + " to " + current.string() +
                             " (no link left at the old place: links to folders need Unix)"};
      }
      // Another process may have made the move since the check at the top; the current folder is
      // then the right answer and needs no notice.
      if (is_folder(current)) return {current, std::nullopt};
      reason = "could not move it: " + os_error_text(ec.value());
    }
  } catch (const Error& e) {
    reason = "could not lock its app.lock: " + e.message();
  }
  return {legacy, "still using " + legacy.string() + " (" + reason + "); it moves to " + current.string() +
                      " on a later start"};
}

std::optional<fs::path> data_dir_setting() {
  if (auto p = env_path("QUILLBARROW_HOME")) return p;
  return env_path("WENDLEMOOR_HOME");
}

fs::path data_dir() {
  // Read before the cache on every call, so a folder named by the environment wins at once and
  // never triggers a move.
  if (auto p = data_dir_setting()) return *p;
  auto home = home_dir();
  if (!home) throw Error("cannot find home directory");

  static std::mutex mutex;
  static std::optional<fs::path> cached_home;
  static fs::path cached_folder;
  // Held through the move as well, so two threads cannot both attempt it. A legacy fallback is
  // cached too, which keeps the process on one folder while the home stays the same.
  std::lock_guard<std::mutex> guard(mutex);
  if (cached_home && *cached_home == *home) return cached_folder;
  auto moved = move_legacy_home(*home);
  if (moved.notice) notice(*moved.notice);
  cached_home = *home;
  cached_folder = moved.folder;
  return cached_folder;
}

namespace {

// `p` absolute and normal, without a trailing separator.
fs::path clean_path(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::absolute(p, ec).lexically_normal();
  if (ec) out = p.lexically_normal();
  // "/a/b/" has no filename, so its parent "/a/b" is taken; "/" has no relative part and stays as
  // it is.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

}  // namespace

void create_data_dir(const fs::path& folder) { create_private_folder(folder); }

void create_folders(const fs::path& folder, std::error_code& ec) {
  ec.clear();
  if (is_folder(folder)) return;
  std::optional<fs::path> data;
  try {
    data = data_dir();
  } catch (const std::exception&) {
    // No data folder without a home folder: nothing to make private.
  }
  if (data && path_inside(clean_path(folder), clean_path(*data))) {
    // Must come before create_directories, which would otherwise make the data folder with the
    // umask's ordinary mode.
    create_private_folder(*data, ec);
    if (ec) return;
  }
  fs::create_directories(folder, ec);
}

void create_folders(const fs::path& folder) {
  std::error_code ec;
  create_folders(folder, ec);
  if (ec) throw folder_error(folder, ec);
}

fs::path default_store_path() { return store_path(data_dir()); }

fs::path store_path(const fs::path& folder) {
  fs::path current = folder / (std::string(kProduct) + ".db");
  fs::path legacy = folder / (std::string(kLegacyProduct) + ".db");
  if (exists_follow(current) || !is_plain_file(legacy)) return current;
  try {
    auto lock = LockFile::try_lock(folder / "app.lock");
    if (!lock) return legacy;  // the holder owns the folder and renames it itself
    // The lock lives until this call has returned.
    return migrate_legacy_db(folder);
  } catch (const Error& e) {
    notice("still using " + legacy.string() + " (could not lock app.lock: " + e.message() + ")");
    return legacy;
  }
}

fs::path migrate_legacy_db(const fs::path& folder) {
  fs::path current = folder / (std::string(kProduct) + ".db");
  fs::path legacy = folder / (std::string(kLegacyProduct) + ".db");
  // Checked again because another process may have done the rename before this one got the lock.
  if (exists_follow(current)) return current;
  if (!is_plain_file(legacy)) return current;
  try {
    sqlite::checkpoint_for_move(legacy);
    fs::path wal = legacy.string() + "-wal";
    std::error_code ec;
    auto size = fs::file_size(wal, ec);
    // SQLite finds a -wal by the database's name, so renaming the main file alone would strand
    // commits still in it. A missing or zero-length -wal passes.
    if (!ec && size != 0) throw Error("another process has it open");
    fs::rename(legacy, current, ec);
    if (ec) throw Error(os_error_text(ec.value()));
  } catch (const Error& e) {
    notice("still using " + legacy.string() + " (could not rename it: " + e.chain_text() + ")");
    return legacy;
  }
  // The database has already moved, so failing to delete these leftovers of the old name changes
  // nothing in the result.
  std::error_code ignored;
  fs::remove(legacy.string() + "-wal", ignored);
  fs::remove(legacy.string() + "-shm", ignored);
  fs::remove(sqlite::write_queue_file(legacy), ignored);
  notice("renamed " + legacy.string() + " to " + current.string());
  return current;
}

}  // namespace qb::core
