// The schedule cache: the one in-memory copy of `schedules.json`, behind one lock. Every read
// and change of schedules goes through with_schedules, which loads the file on first use and
// writes the whole file back after every step.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <type_traits>

#include "desktop/schedule/records.hpp"

namespace qb::desktop::schedule {

// The file's records; never fails. A missing, unreadable or damaged file gives the default File.
File load_schedules(const std::filesystem::path& path);
// Writes the file form atomically, making the parent folders first. Throws the file system's error.
void save_schedules(const std::filesystem::path& path, const File& file);

// What loading found, for the first access: a damaged file is kept aside before it is replaced.
struct Loaded {
  File file;
  bool damaged = false;  // the file exists with content that could not be read
};
Loaded load_schedules_checked(const std::filesystem::path& path);
// Moves a damaged file to "{name}.damaged-{UTC stamp}" beside it. Throws the file system's error.
std::filesystem::path keep_damaged_schedules(const std::filesystem::path& path);

class ScheduleCache {
 public:
  // `folder` resolves the data folder (anew before every load and every save); by default
  // core::data_dir.
  explicit ScheduleCache(std::function<std::filesystem::path()> folder = {});

  // Takes the lock, loads on first use (a damaged file is moved aside first; if that fails, the
  // access fails and the cache stays unloaded), runs `step` on the cached File, saves and returns
  // the step's result. A save that fails puts the cache back as it was before the step and throws
  // the save's error; a step that throws leaves the cache as the step left it. The lock is not
  // re-entrant: a step must not call with_schedules.
  template <typename F>
  auto with_schedules(F&& step) -> std::invoke_result_t<F, File&> {
    std::lock_guard lock(mutex_);
    ensure_loaded();
    File before = file_;
    if constexpr (std::is_void_v<std::invoke_result_t<F, File&>>) {
      step(file_);
      store(std::move(before));
    } else {
      auto result = step(file_);
      store(std::move(before));
      return result;
    }
  }

 private:
  void ensure_loaded();
  // Saves the cache; when that fails, puts `before` back and throws the error.
  void store(File before);

  std::function<std::filesystem::path()> folder_;
  std::mutex mutex_;
  File file_;
  bool loaded_ = false;
};

// The process's cache, in the data folder.
ScheduleCache& schedule_cache();

}  // namespace qb::desktop::schedule
