/*
 * Loads and saves the session state through a main file and a backup beside it. Loading tries the
 * main file, then the backup, then falls back to a default state; saving copies the previous main
 * file to the backup before replacing it. The two are tied by main_damaged_: set by a load that
 * could not read the main file, it stops saves from overwriting the backup until a new main file
 * is written. Failures to save are reported as text through the callback, and save returns false.
 */
#include "session/model/state_file.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/time.hpp"

namespace qb::session::model {
namespace fs = std::filesystem;

namespace {

void print_to_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

uint64_t seconds_now() {
  int64_t seconds = unix_seconds(now());
  // A clock set before 1970 gives 0 instead of wrapping round to a huge unsigned number.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

}  // namespace

// No value can mean missing, unreadable or malformed; load looks at the path itself to tell a
// missing file from a damaged one.
std::optional<SavedState> read_state_file(const fs::path& path) {
  try {
    std::optional<std::string> text = read_file_if_exists(path);
    if (!text) return std::nullopt;
    return read_saved_state(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path state_backup_path(const fs::path& path) { return fs::path(path.string() + ".bak"); }

fs::path state_damaged_path(const fs::path& path, uint64_t seconds) {
  return fs::path(fmt::format("{}.damaged-{}", path.string(), seconds));
}

// An empty callback is replaced here, so the other methods can call report_ without testing it.
SessionStateFile::SessionStateFile(fs::path path, Report report)
    : path_(std::move(path)), report_(report ? std::move(report) : Report(print_to_stderr)) {}

SessionStateFile SessionStateFile::in_data_dir(const fs::path& data_dir, Report report) {
  return SessionStateFile(data_dir / "sessions.json", std::move(report));
}

SavedState SessionStateFile::load() {
  if (std::optional<SavedState> state = read_state_file(path_)) return std::move(*state);

  std::error_code ec;
  // Looks at the path without following a link, so a link whose target is gone counts as present,
  // not as a first start.
  if (fs::exists(fs::symlink_status(path_, ec))) {
    // Present but unreadable: keep its bytes aside before anything can replace it.
    main_damaged_ = true;
    fs::path damaged = state_damaged_path(path_, seconds_now());
    std::error_code copy_error;
    // Uses the error code form, so a failed copy is reported and loading still goes on to the
    // backup.
    fs::copy_file(path_, damaged, fs::copy_options::overwrite_existing, copy_error);
    if (!copy_error) {
      report_(fmt::format("sessions file was damaged; kept it as {} and used the backup\n", damaged.string()));
    } else {
      report_(fmt::format("sessions file was damaged; could not keep a copy as {} ({}); used the backup\n",
                          damaged.string(), copy_error.message()));
    }
  }
  if (std::optional<SavedState> state = read_state_file(state_backup_path(path_))) return std::move(*state);
  return SavedState{};
}

bool SessionStateFile::save(const Json& document) {
  const std::string text = saved_state_text(document);
  try {
    if (path_.has_parent_path()) core::create_data_dir(path_.parent_path());
  } catch (const Error& e) {
    report_(fmt::format("could not save sessions: {}\n", e.causes().empty() ? e.message() : e.causes().front()));
    return false;
  }
  if (!main_damaged_) {
    // The backup is refreshed from whatever document the last save left; a failed copy leaves
    // the old backup and does not stop the save.
    try {
      // Must come before the main file is replaced, or the backup would hold the new document
      // instead of the previous one. On a first save there is no main file and no backup is made.
      if (std::optional<std::string> previous = read_file_if_exists(path_)) {
        write_file_atomic(state_backup_path(path_), *previous);
      }
    } catch (const std::exception&) {
      // The old backup stays (above).
    }
  }
  try {
    write_file_atomic(path_, text);
  } catch (const std::exception& e) {
    report_(fmt::format("could not save sessions: {}\n", chain_text(e)));
    return false;
  }
  // Reached only after the main file was replaced. If that write fails the flag stays set, and the
  // next save leaves the backup alone too.
  main_damaged_ = false;
  return true;
}

}  // namespace qb::session::model
