/*
 * Reads, sets aside and writes the schedules file, and keeps one copy of it in memory. The first
 * access loads the file and moves a damaged one away; after a step, store writes the whole File or
 * puts the earlier copy back. ensure_loaded and store take no lock themselves and rely on
 * with_schedules holding it.
 */
#include "desktop/schedule/cache.hpp"

#include <system_error>

#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"
#include "platform/time.hpp"

namespace qb::desktop::schedule {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "schedules.json";

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

Loaded load_schedules_checked(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(path);
  } catch (const std::exception&) {
    return {};
  }
  // Blank content counts as no schedules rather than as damage, so such a file is not moved aside.
  if (!text || blank(*text)) return {};
  if (!is_utf8(*text)) return {File{}, true};
  try {
    return {read_file_text(*text), false};
  } catch (const std::exception&) {
    return {File{}, true};
  }
}

File load_schedules(const fs::path& path) { return load_schedules_checked(path).file; }

fs::path keep_damaged_schedules(const fs::path& path) {
  const std::string stem = path.filename().string() + ".damaged-" + std::to_string(unix_seconds(now()));
  fs::path aside = path.parent_path() / stem;
  // Two damaged files within one second share a stamp; the second gets "-2" at the end, so the
  // rename does not replace the first.
  for (int n = 2; fs::exists(aside); ++n) aside = path.parent_path() / (stem + "-" + std::to_string(n));
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) throw os_error(ec.value(), "keeping the damaged " + path.string() + " as " + aside.string());
  return aside;
}

void save_schedules(const fs::path& path, const File& file) {
  if (path.has_parent_path()) {
    std::error_code ec;
    core::create_folders(path.parent_path(), ec);
    if (ec) throw os_error(ec.value(), "creating " + path.parent_path().string());
  }
  write_file_atomic(path, file_text(file));
}

ScheduleCache::ScheduleCache(std::function<fs::path()> folder)
    : folder_(folder ? std::move(folder) : std::function<fs::path()>([] { return core::data_dir(); })) {}

void ScheduleCache::ensure_loaded() {
  if (loaded_) return;
  const fs::path path = folder_() / kFileName;
  Loaded loaded = load_schedules_checked(path);
  // What could not be read is kept for the user rather than written over by the first save.
  if (loaded.damaged) keep_damaged_schedules(path);
  file_ = std::move(loaded.file);
  // Set last, so that after a throw above the next access loads again instead of saving an empty
  // File over the damaged one.
  loaded_ = true;
}

void ScheduleCache::store(File before) {
  try {
    save_schedules(folder_() / kFileName, file_);
  } catch (...) {
    file_ = std::move(before);
    throw;
  }
}

ScheduleCache& schedule_cache() {
  static ScheduleCache cache;
  return cache;
}

}  // namespace qb::desktop::schedule
